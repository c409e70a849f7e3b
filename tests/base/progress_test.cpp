// The progress line: its figures against the counters fed to it (with chosen
// clock readings, never the real clock), which fields each level shows, how
// a narrow terminal keeps the path readable, and what reaches the terminal.
#include "base/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/messages.h"

namespace {

ProgressView view(int level, uint64_t block, const std::string& name = "data/slow.bin") {
  ProgressView v;
  v.entry = 3;
  v.entry_total = 12;
  v.name = name;
  v.level = level;
  v.block = block;
  v.block_count = 40;
  v.trials_per_second = 812345.6;
  v.seconds = 7.25;
  v.budget = 120;
  return v;
}

TEST(ProgressText, FieldsByLevel) {
  struct Case {
    ProgressView v;
    const char* want;
  } cases[] = {
      {view(0, 0), "entry 3 of 12: data/slow.bin: L0, 7.2s of 120s"},
      {view(1, 5), "entry 3 of 12: data/slow.bin: L1 block 5 of 40, 812k trials/s, 7.2s of 120s"},
      {view(2, 40), "entry 3 of 12: data/slow.bin: L2 block 40 of 40, 812k trials/s, 7.2s of 120s"},
      {view(3, 2), "entry 3 of 12: data/slow.bin: L3 block 2 of 40, 7.2s of 120s"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_text(c.v, 200), c.want);
  ProgressView bytes = view(0, 0);
  bytes.payload_done = 3 << 20;
  bytes.payload_total = 12 << 20;
  bytes.data_done = 12345;
  bytes.data_total = 40 << 20;
  bytes.seconds_left = 21.4;
  EXPECT_EQ(progress_text(bytes, 200),
            "entry 3 of 12: data/slow.bin: L0 3.0/12.0 MiB, data 0.0/40.0 MiB, 7.2s of 120s, ~21s left");
  bytes.payload_total = 1000;
  bytes.payload_done = 999;
  bytes.data_total = 0;  // not compressed: the payload is the data
  bytes.seconds_left = 0.04;
  EXPECT_EQ(progress_text(bytes, 200),
            "entry 3 of 12: data/slow.bin: L0 999/1000 B, 7.2s of 120s, ~0.0s left");
  ProgressView fast = view(2, 1);
  for (const auto& [rate, shown] : {std::pair{0.0, "0"}, {999.4, "999"}, {999.6, "1.00k"},
                                    {12345.0, "12.3k"}, {4.671e6, "4.67M"}, {3.6428716e7, "36.4M"}}) {
    fast.trials_per_second = rate;
    EXPECT_NE(progress_text(fast, 200).find(std::string(", ") + shown + " trials/s,"),
              std::string::npos)
        << rate;
  }
  ProgressView half = view(0, 0);
  half.budget = 0.5;
  EXPECT_EQ(progress_text(half, 200), "entry 3 of 12: data/slow.bin: L0, 7.2s of 0.5s");
  ProgressView uncounted = view(0, 0);
  uncounted.entry_total = 0;
  EXPECT_EQ(progress_text(uncounted, 200), "entry 3: data/slow.bin: L0, 7.2s of 120s");
}

TEST(ProgressText, LongNameKeepsItsEndBehindDots) {
  const ProgressView v = view(0, 0, "archive/2026/december/sensor-readings.bin");
  // "entry 3 of 12: " is 15 columns, ": L0, 7.2s of 120s" 18: 17 left for the name.
  EXPECT_EQ(progress_text(v, 50), "entry 3 of 12: ...r-readings.bin: L0, 7.2s of 120s");
  EXPECT_EQ(progress_text(v, 50).size(), 50u);
  // Narrower, the other fields take their short forms, then go; the path
  // keeps 16 columns as long as anything else can give way.
  EXPECT_EQ(progress_text(v, 36), "3/12: ...-readings.bin: L0, 7.2/120s");
  EXPECT_EQ(progress_text(v, 20), "...-readings.bin: L0");
  // Too narrow even for the dots: the level, cut to the width.
  EXPECT_EQ(progress_text(v, 5), ": L0");
  EXPECT_EQ(progress_text(v, 2), ": ");
  EXPECT_EQ(progress_text(v, 0), "");
}

// At every width the line fits, shows the path (whole, or its end behind
// "..."), and shows no field that a wider terminal would not show too.
TEST(ProgressText, NarrowTerminalKeepsThePathAndDropsFieldsInOrder) {
  ProgressView v = view(2, 7, "data/sensor-readings.bin");
  v.seconds_left = 31;
  const std::string full = progress_text(v, 1000);
  ASSERT_EQ(full,
            "entry 3 of 12: data/sensor-readings.bin: L2 block 7 of 40, 812k trials/s, 7.2s of 120s, "
            "~31s left");
  // Each field in its long and its short form ("" when it has none).
  const std::pair<const char*, const char*> fields[] = {
      {"entry 3 of 12: ", "3/12: "}, {" block 7 of 40", " 7/40"}, {"812k trials/s", "812k/s"},
      {", 7.2s of 120s", ", 7.2/120s"}, {", ~31s left", ""}};
  const auto has = [](const std::string& line, const char* form) {
    return *form != '\0' && line.find(form) != std::string::npos;
  };
  std::string wider = full;
  for (int width = static_cast<int>(full.size()); width >= 20; --width) {
    SCOPED_TRACE(width);
    const std::string line = progress_text(v, width);
    EXPECT_LE(line.size(), static_cast<size_t>(width));
    const size_t level = line.find(": L2");
    ASSERT_NE(level, std::string::npos) << line;
    const size_t start = line.rfind(": ", level - 1);
    const std::string name = line.substr(start == std::string::npos ? 0 : start + 2,
                                         level - (start == std::string::npos ? 0 : start + 2));
    EXPECT_GE(name.size(), 16u) << line;
    const std::string path = "data/sensor-readings.bin";
    const bool cut = name.rfind("...", 0) == 0;
    EXPECT_TRUE(cut ? path.ends_with(name.substr(3)) : name == path) << line;
    for (const auto& [long_form, short_form] : fields) {
      if (has(line, long_form) || has(line, short_form)) {
        EXPECT_TRUE(has(wider, long_form) || has(wider, short_form)) << long_form << "\n" << line;
      }
      if (has(line, long_form)) {
        EXPECT_TRUE(has(wider, long_form)) << long_form << "\n" << line;
      }
    }
    wider = line;
  }
  // The case of a 50-column terminal: the path whole, with level, block,
  // rate and time in short forms.
  EXPECT_EQ(progress_text(view(2, 1, "d.bin"), 49), "3/12: d.bin: L2 block 1 of 40, 812k/s, 7.2/120s");
}

TEST(ProgressText, MultibyteNamesAreCutAtCharacterStarts) {
  // Each of these characters is three bytes and is counted as two columns:
  // 18 columns and ".txt".
  const std::string jp = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
  const std::string name = jp + jp + jp + ".txt";
  const ProgressView v = view(0, 0, name);
  EXPECT_EQ(progress_text(v, 15 + 22 + 18), "entry 3 of 12: " + name + ": L0, 7.2s of 120s");
  // 21 columns: "..." (3), ".txt" (4) and seven characters (14).
  EXPECT_EQ(progress_text(v, 15 + 21 + 18),
            "entry 3 of 12: ...\xe8\xaa\x9e" + jp + jp + ".txt: L0, 7.2s of 120s");
  // 20 columns: six characters; never half of one.
  EXPECT_EQ(progress_text(v, 15 + 20 + 18), "entry 3 of 12: ..." + jp + jp + ".txt: L0, 7.2s of 120s");
}

// ---- The figures against the counters ----------------------------------------------

// The counters of a level as the engine would have fed them: trials at each
// clock reading. The rate shown must be the level's trials over the level's
// time, what -v prints once the level ends, whatever the shape of the run.
TEST(ProgressFigures, TrialRateIsTheLevelsCountOverTheLevelsTime) {
  ProgressState s;
  progress_state_entry(s, 1, "d.bin", 120, 100.0);
  // L1: one block, 65528 trials in 0.008 s; L2 then starts its own count.
  progress_state_block(s, 1, 1, 1, 0, 100.0);
  s.trials_in_call = 65528;
  EXPECT_NEAR(progress_view(s, 100.008).trials_per_second, 65528 / 0.008, 1e-3);
  EXPECT_TRUE(progress_state_block(s, 2, 1, 1, 0, 100.008));
  // L2: 180,000 trials in its first 1.7 s, then 8.2 million in 0.3 s, as
  // when flip maps take over the sweep.
  struct Reading {
    double at;  // seconds into L2
    int64_t trials;
  } readings[] = {{0.25, 26000}, {1.7, 180000}, {1.75, 2200000}, {2.0, 8379364}};
  for (const Reading& r : readings) {
    s.trials_in_call = r.trials;
    const ProgressView v = progress_view(s, 100.008 + r.at);
    EXPECT_NEAR(v.trials_per_second, static_cast<double>(r.trials) / r.at,
                1e-6 * v.trials_per_second)
        << r.at;
    EXPECT_NEAR(v.seconds, 0.008 + r.at, 1e-9);
  }
  // Trials of earlier visits at the level count as well.
  EXPECT_FALSE(progress_state_block(s, 2, 2, 3, 8379364, 102.008));
  s.trials_in_call = 1000000;
  EXPECT_NEAR(progress_view(s, 102.508).trials_per_second, 9379364 / 2.5, 1e-3);
  // L3 has no trials: no rate is shown.
  progress_state_block(s, 3, 1, 2, 0, 103.0);
  EXPECT_EQ(progress_text(progress_view(s, 103.5), 200).find("trials/s"), std::string::npos);
}

TEST(ProgressFigures, TimeLeftFollowsTheBlocksDoneAndStopsAtTheBudget) {
  ProgressState s;
  progress_state_entry(s, 1, "d.bin", 30, 0.0);
  progress_state_block(s, 1, 1, 10, 0, 10.0);
  EXPECT_LT(progress_view(s, 11.0).seconds_left, 0);  // nothing done yet: no estimate
  for (uint64_t b = 2; b <= 4; ++b) progress_state_block(s, 1, b, 10, 0, 10.0 + 2.0 * double(b - 1));
  // Three blocks in 6 s: seven more (the current one included) take 14 s,
  // one of which has passed.
  EXPECT_DOUBLE_EQ(progress_view(s, 17.0).seconds_left, 13.0);
  progress_state_entry(s, 2, "e.bin", 20, 0.0);
  progress_state_block(s, 2, 1, 10, 0, 10.0);
  progress_state_block(s, 2, 4, 10, 0, 16.0);
  EXPECT_DOUBLE_EQ(progress_view(s, 17.0).seconds_left, 3.0);  // the budget ends first
  progress_state_block(s, 3, 2, 10, 0, 18.0);
  EXPECT_LT(progress_view(s, 19.0).seconds_left, 0);  // L3 pairs are not even: none
}

TEST(ProgressFigures, L0ShowsTheBytesDoneAndTheTimeLeftFromTheSlowerOfThem) {
  ProgressState s;
  progress_state_entry(s, 1, "big.lz", 120, 50.0);
  s.payload_total = 8000;
  s.payload_done = 4000;
  ProgressView v = progress_view(s, 52.0);
  EXPECT_EQ(v.payload_done, 4000u);
  EXPECT_EQ(v.payload_total, 8000u);
  EXPECT_DOUBLE_EQ(v.seconds_left, 2.0);  // half the payload in 2 s
  s.data_total = 40000;
  s.data_done = 10000;  // decompression a quarter through
  v = progress_view(s, 52.0);
  EXPECT_EQ(v.data_done, 10000u);
  EXPECT_DOUBLE_EQ(v.seconds_left, 6.0);
  s.payload_done = s.payload_total;  // the last bytes still decompressing
  s.data_done = 30000;
  EXPECT_DOUBLE_EQ(progress_view(s, 53.0).seconds_left, 1.0);
  progress_state_block(s, 1, 1, 4, 0, 54.0);  // the byte figures are L0's alone
  EXPECT_EQ(progress_text(progress_view(s, 54.5), 200).find("B,"), std::string::npos);
}

// Standard error of this process, moved to a pseudo-terminal or a pipe for
// the life of the object; text() returns what arrived there.
class CapturedStderr {
 public:
  explicit CapturedStderr(bool terminal) {
    if (terminal) {
      winsize ws{};
      ws.ws_row = 24;
      ws.ws_col = 80;
      EXPECT_EQ(openpty(&read_end_, &write_end_, nullptr, nullptr, &ws), 0);
    } else {
      int p[2];
      EXPECT_EQ(pipe(p), 0);
      read_end_ = p[0];
      write_end_ = p[1];
    }
    saved_ = dup(STDERR_FILENO);
    dup2(write_end_, STDERR_FILENO);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    fcntl(read_end_, F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(read_end_, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(write_end_);
    saved_ = -1;
  }
  int read_end_ = -1, write_end_ = -1, saved_ = -1;
};

// Drives the line as a run does: a first entry after more than one redraw
// interval (so it is drawn), a message, then the end of the run.
std::string run_with_message(bool terminal) {
  CapturedStderr err(terminal);
  progress_start(2);
  usleep(static_cast<useconds_t>(kProgressInterval * 1.2e6));
  progress_entry(1, "data/x.bin", 120);
  print_error("cannot write out/data/x.bin: Is a directory\n");
  progress_stop();
  return err.text();
}

TEST(ProgressLine, MessageErasesTheShownLineFirst) {
  // The terminal turns the message's line feed into CR LF.
  EXPECT_EQ(run_with_message(true),
            "\rentry 1 of 2: data/x.bin: L0, 0.0s of 120s\033[K"
            "\r\033[Kquarn_deep_repair: cannot write out/data/x.bin: Is a directory\r\n");
}

TEST(ProgressLine, TicksRedrawAtMostOncePerInterval) {
  CapturedStderr err(true);
  progress_start(1);
  usleep(static_cast<useconds_t>(kProgressInterval * 1.2e6));
  progress_entry(1, "big.bin", 120);  // drawn
  progress_tick();                    // just drawn: not again
  usleep(static_cast<useconds_t>(kProgressInterval * 1.2e6));
  progress_tick();                    // an interval later: redrawn, the seconds counted on
  progress_stop();
  const std::string text = err.text();
  EXPECT_EQ(text.substr(0, text.find("\033[K") + 3), "\rentry 1 of 1: big.bin: L0, 0.0s of 120s\033[K");
  const std::string second = text.substr(text.find("\033[K") + 3);
  EXPECT_EQ(second.rfind("\rentry 1 of 1: big.bin: L0, 0.", 0), 0u) << second;
  EXPECT_EQ(second.substr(second.size() - 7), "\033[K\r\033[K");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 3);  // two draws and the erase
}

TEST(ProgressLine, ANewEntryOrLevelIsShownAtOnceOnALineThatIsUp) {
  CapturedStderr err(true);
  progress_start(2);
  usleep(static_cast<useconds_t>(kProgressInterval * 1.2e6));
  progress_entry(1, "big.bin", 120);    // drawn: the interval has passed
  progress_block(1, 1, 4, 0);           // a new level: drawn again at once
  progress_block(1, 2, 4, 10);          // the same level: waits for the interval
  progress_trials(20, 0);
  progress_entry(2, "next.bin", 120);   // a new entry: drawn at once
  progress_clear();
  progress_block(1, 1, 4, 0);           // a new level, but the line is down: waits
  progress_stop();
  const std::string text = err.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 4) << text;  // three draws, one erase
  EXPECT_NE(text.find("\rentry 1 of 2: big.bin: L1 block 1 of 4, 0 trials/s, 0.0s of 120s\033[K"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\rentry 2 of 2: next.bin: L0, 0.0s of 120s\033[K\r\033[K"), std::string::npos)
      << text;
}

TEST(ProgressLine, PipeGetsTheMessageAlone) {
  EXPECT_EQ(run_with_message(false), "quarn_deep_repair: cannot write out/data/x.bin: Is a directory\n");
}

}  // namespace
