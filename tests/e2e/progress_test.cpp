// The progress line: drawn on a terminal only, rewritten in place, erased
// before every report line and message, so that the terminal ends up showing
// what a pipe receives. The tool runs under a pseudo-terminal (openpty) and the
// bytes it writes there are replayed on a minimal terminal model.
//
// Nothing here depends on how fast the decoders are. The terminal starts with
// its output stopped (a typed ^S), so the tool's first write to it blocks
// before the last entry begins; once the tool is seen blocked in that write
// and a redraw interval has passed, output resumes (^Q). The line is then due
// at the last entry's start, and a line that is up is redrawn at once at each
// new level, so the soft levels are always seen, however quickly they end.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/progress.h"
#include "e2e/harness.h"

namespace {

struct PtyRun {
  int status = -1;
  std::string terminal;  // every byte written to the terminal
  std::string piped;     // standard output when it went to a pipe instead
};

// Whether the process is blocked writing to standard output or error, from
// the system call it is in.
bool blocked_in_write(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  std::string fd;
  if (!(in >> nr >> fd)) return false;
  return nr == SYS_write && (fd == "0x1" || fd == "0x2");
}

// Whether the process has ended (a zombie until it is waited for).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  return !(in >> pid_field >> name >> state) || state == "Z";
}

// With the terminal's output stopped, waits until the tool is blocked in its
// first write to it, lets a redraw interval pass, and resumes the output.
void release_after_first_write(int master, pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!blocked_in_write(pid)) {
    if (ended(pid) || std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the tool never blocked in a write to the stopped terminal";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kProgressInterval * 1.2));
  const char start = 0x11;  // ^Q
  if (write(master, &start, 1) != 1) ADD_FAILURE() << "cannot resume the terminal";
}

// Runs the tool in cwd with standard error (and standard output unless
// stdout_to_pipe) on a new pseudo-terminal of the given width, whose output
// is held until the tool's first write to it has waited a redraw interval.
PtyRun run_on_pty(const std::vector<std::string>& args, const std::string& cwd, int columns,
                  bool stdout_to_pipe) {
  PtyRun r;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = static_cast<unsigned short>(columns);
  int master = -1, slave = -1, out_pipe[2] = {-1, -1};
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0 || pipe(out_pipe) != 0) {
    ADD_FAILURE() << "openpty or pipe: " << std::strerror(errno);
    return r;
  }
  const char stop = 0x13;  // ^S: the terminal's output stops until ^Q
  if (write(master, &stop, 1) != 1) ADD_FAILURE() << "cannot stop the terminal";
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(stdout_to_pipe ? out_pipe[1] : slave, 1);
    dup2(slave, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("TERM", "xterm", 1);
    setenv("LC_ALL", "C", 1);
    unsetenv("POSIXLY_CORRECT");
    std::vector<char*> argv{const_cast<char*>("quarn_deep_repair")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QDR_BINARY, argv.data());
    _exit(127);
  }
  close(slave);
  close(out_pipe[1]);
  release_after_first_write(master, pid);
  char buf[4096];
  // Read until the last holder of the terminal's other side has gone (EIO).
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) r.terminal.append(buf, static_cast<size_t>(n));
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;)
    r.piped.append(buf, static_cast<size_t>(n));
  close(master);
  close(out_pipe[0]);
  int ws_status = 0;
  waitpid(pid, &ws_status, 0);
  r.status = WIFEXITED(ws_status) ? WEXITSTATUS(ws_status) : 128 + WTERMSIG(ws_status);
  return r;
}

// What a terminal shows after the bytes: printable bytes overwrite at the
// cursor, CR returns to column 0, LF opens a new line, ESC [ K erases to the
// end of the line. Any other control is a test failure.
std::string replay(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    std::string& line = lines.back();
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (c == '\033') {
      if (bytes.compare(i, 3, "\033[K") != 0) {
        ADD_FAILURE() << "unexpected escape sequence at byte " << i;
        break;
      }
      line.resize(col);
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      ADD_FAILURE() << "unexpected control byte " << int{c} << " at byte " << i;
    } else {
      if (col < line.size())
        line[col] = c;
      else
        line.push_back(c);
      ++col;
    }
  }
  std::string text;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k + 1 == lines.size() && lines[k].empty()) break;
    text += lines[k] + "\n";
  }
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every timing ("1.234s") as "{T}s"; everything else as it is (no entry
// here runs into its budget, so every counter is the same from run to run).
std::string mask_varying(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && is_digit(s[j])) ++j;
    if (j == i) {
      out += s[i++];
    } else if (j + 4 < s.size() && s[j] == '.' && is_digit(s[j + 1]) && is_digit(s[j + 2]) &&
               is_digit(s[j + 3]) && s[j + 4] == 's') {
      out += "{T}s";
      i = j + 5;
    } else {
      out.append(s, i, j - i);
      i = j;
    }
  }
  return out;
}

// Whether text holds tpl somewhere, '#' in tpl standing for one or more digits.
bool contains_pattern(const std::string& text, const std::string& tpl) {
  for (size_t start = 0; start < text.size(); ++start) {
    size_t i = start, k = 0;
    while (k < tpl.size() && i <= text.size()) {
      if (tpl[k] == '#') {
        if (i >= text.size() || !is_digit(text[i])) break;
        while (i < text.size() && is_digit(text[i])) ++i;
      } else {
        if (i >= text.size() || text[i] != tpl[k]) break;
        ++i;
      }
      ++k;
    }
    if (k == tpl.size()) return true;
  }
  return false;
}

// Four BCH blocks (code 20, t 8) with twelve errors each, beyond every
// level: the soft levels visit each of them and the entry fails.
WriterEntry slow_entry(const std::string& path) {
  WriterEntry e;
  e.path = path;
  for (int i = 0; i < 4 * 499; ++i) e.data.push_back(static_cast<uint8_t>(i * 131 + 7));
  e.bch_code = 20;
  for (uint64_t b = 0; b < 4; ++b)
    for (uint64_t k = 0; k < 12; ++k) e.bch_flips.push_back({b, k * 311 + b * 7 + 5});
  return e;
}

// Where the first write to the terminal comes from: the plain file's report
// line, or, when standard output goes to a pipe, the "cannot write" message.
enum class FirstWrite { report_line, message };

// A plain file, the entry beyond every level and a file whose output path is
// taken by a directory (a "cannot write" message on standard error), so
// ordered that the first write to the terminal comes before the entry beyond
// every level and nothing else is written between the two.
void make_run_folder(const ScratchDir& d, FirstWrite first = FirstWrite::report_line) {
  ArchivePlan plan;
  plan.format = ArchiveFormat::kodr;
  const WriterEntry notes = file_entry("notes.txt", "field notes\n");
  const WriterEntry blocked = file_entry("data/blocked.txt", "never written\n");
  plan.entries = {dir_entry("data"), first == FirstWrite::message ? blocked : notes,
                  slow_entry("data/slow.bin"), first == FirstWrite::message ? notes : blocked};
  make_archive(d / "x.kodr", plan);
  std::filesystem::create_directories(d / "out/data/blocked.txt");
}

const std::vector<std::string> kArgs = {"--time-budget", "60", "-o", "out", "x.kodr"};

TEST(ProgressLine, TerminalEndsWithExactlyThePipedLines) {
  ScratchDir piped_dir, tty_dir;
  make_run_folder(piped_dir);
  make_run_folder(tty_dir);
  const ToolResult piped = run_tool(kArgs, piped_dir.path());
  const PtyRun tty = run_on_pty(kArgs, tty_dir.path(), 100, false);

  ASSERT_EQ(piped.status, 3) << piped.err;
  EXPECT_EQ(tty.status, piped.status);
  ASSERT_NE(piped.out.find("data/slow.bin: FAILED"), std::string::npos) << piped.out;
  ASSERT_NE(piped.err.find("cannot write"), std::string::npos) << piped.err;
  // The terminal interleaves both streams in the order they were written:
  // the plain file's line, the failed entry's line, the message, the summary.
  const size_t first_line_end = piped.out.find('\n', piped.out.find('\n') + 1) + 1;
  EXPECT_EQ(mask_varying(replay(tty.terminal)),
            mask_varying(piped.out.substr(0, first_line_end) + piped.err +
                         piped.out.substr(first_line_end)));

  // The line was drawn at the entry's start and at each soft level, with
  // every field, and was erased right before the report line.
  for (const char* tpl : {"\rentry 2 of 3: data/slow.bin: L0, #.#s of 60s\033[K",
                          "\rentry 2 of 3: data/slow.bin: L1 block 1 of 4, # trials/s, #.#s of 60s\033[K",
                          "\rentry 2 of 3: data/slow.bin: L2 block 1 of 4, # trials/s, #.#s of 60s\033[K",
                          "s of 60s\033[K\r\033[Kdata/slow.bin: FAILED"})
    EXPECT_TRUE(contains_pattern(tty.terminal, tpl)) << tpl << "\n" << tty.terminal;
}

TEST(ProgressLine, NothingOfItGoesIntoAPipeOrFile) {
  ScratchDir d;
  make_run_folder(d);
  const ToolResult r = run_tool(kArgs, d.path());
  for (const std::string* s : {&r.out, &r.err}) {
    EXPECT_EQ(s->find('\r'), std::string::npos) << *s;
    EXPECT_EQ(s->find('\033'), std::string::npos) << *s;
    EXPECT_EQ(s->find("entry 1 of"), std::string::npos) << *s;
  }
}

TEST(ProgressLine, StandardOutputIntoAPipeStaysCleanWhileStderrShowsTheLine) {
  ScratchDir piped_dir, tty_dir;
  make_run_folder(piped_dir, FirstWrite::message);
  make_run_folder(tty_dir, FirstWrite::message);
  const ToolResult piped = run_tool(kArgs, piped_dir.path());
  const PtyRun tty = run_on_pty(kArgs, tty_dir.path(), 100, true);
  EXPECT_EQ(mask_varying(tty.piped), mask_varying(piped.out));
  EXPECT_TRUE(contains_pattern(tty.terminal, "\rentry 2 of 3: data/slow.bin: L2 block 1 of 4, # trials/s"))
      << tty.terminal;
  EXPECT_EQ(mask_varying(replay(tty.terminal)), mask_varying(piped.err));
}

TEST(ProgressLine, NarrowTerminalCutsTheLineInsteadOfWrapping) {
  for (int columns : {40, 50}) {
    SCOPED_TRACE(columns);
    ScratchDir d;
    make_run_folder(d);
    const PtyRun tty = run_on_pty(kArgs, d.path(), columns, false);
    // Only report lines and messages (which may be wider) end in a line
    // feed; every drawn status line is at most columns - 1 wide and still
    // shows the whole path of this short one.
    size_t shown = 0;
    for (size_t pos = 0; (pos = tty.terminal.find("\r", pos)) != std::string::npos; ++pos) {
      const size_t end = tty.terminal.find("\033[K", pos);
      if (end == pos + 1) continue;  // an erase
      if (tty.terminal.compare(pos, 2, "\r\n") == 0) continue;
      ASSERT_NE(end, std::string::npos);
      const std::string line = tty.terminal.substr(pos + 1, end - pos - 1);
      EXPECT_LE(line.size(), static_cast<size_t>(columns - 1)) << line;
      if (line.find("slow.bin") != std::string::npos) {
        EXPECT_NE(line.find("data/slow.bin: L"), std::string::npos) << line;
        ++shown;
      }
    }
    EXPECT_GE(shown, 3u);  // L0, L1 and L2 at least
  }
}

}  // namespace
