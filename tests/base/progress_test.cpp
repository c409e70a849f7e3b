// The text of the progress line: which fields each level shows, and how a
// long name is cut so that the line fits the terminal.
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
      {view(1, 5), "entry 3 of 12: data/slow.bin: L1 block 5 of 40, 812346 trials/s, 7.2s of 120s"},
      {view(2, 40), "entry 3 of 12: data/slow.bin: L2 block 40 of 40, 812346 trials/s, 7.2s of 120s"},
      {view(3, 2), "entry 3 of 12: data/slow.bin: L3 block 2 of 40, 7.2s of 120s"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_text(c.v, 200), c.want);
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
  EXPECT_EQ(progress_text(v, 36), "entry 3 of 12: ...: L0, 7.2s of 120s");
  // Too narrow even for the dots: the fixed text, cut to the width.
  EXPECT_EQ(progress_text(v, 20), "entry 3 of 12: : L0,");
  EXPECT_EQ(progress_text(v, 0), "");
}

TEST(ProgressText, MultibyteNamesAreCutAtCharacterStarts) {
  // Each of these characters is three bytes and is counted as two columns.
  const std::string name = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt";
  const ProgressView v = view(0, 0, name);
  EXPECT_EQ(progress_text(v, 15 + 18 + 10), "entry 3 of 12: " + name + ": L0, 7.2s of 120s");
  // 9 columns: "..." (3), ".txt" (4) and one character (2); never half of one.
  EXPECT_EQ(progress_text(v, 15 + 18 + 9),
            "entry 3 of 12: ...\xe8\xaa\x9e.txt: L0, 7.2s of 120s");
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

TEST(ProgressLine, PipeGetsTheMessageAlone) {
  EXPECT_EQ(run_with_message(false), "quarn_deep_repair: cannot write out/data/x.bin: Is a directory\n");
}

}  // namespace
