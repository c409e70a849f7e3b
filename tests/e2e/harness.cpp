/*
 * Runs a command-line tool as a child process with captured output, builds the archives it is
 * given and inspects the files it leaves. A test first writes its input with write_bytes or
 * make_archive, then calls run_tool, and then reads the ToolResult and the output tree. The
 * expected report comes from plain_recovered and summary, whose "{T}" marks lines_match reads as
 * timings. The helpers share no state; they meet only in the file system and in the strings they
 * pass on.
 */
#include "e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;


namespace {

// The child writes through a duplicate of this descriptor and so moves the same file offset.
// Without the rewind the first read would start where the child stopped and return nothing. A read
// error ends the loop just as the end of the file does.
std::string slurp_fd(int fd) {
  std::string s;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

std::vector<std::string> child_environment(const ToolEnv& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    // rfind with position 0 is a prefix test. Dropping an inherited LC_ALL leaves the "LC_ALL=C"
    // added below as the only one from this function. The filter sees inherited variables only, so
    // a test can still pass POSIXLY_CORRECT through env.vars.
    if (kv.rfind("POSIXLY_CORRECT=", 0) == 0 || kv.rfind("LC_ALL=", 0) == 0) continue;
    out.push_back(kv);
  }
  out.push_back("LC_ALL=C");
  for (const auto& [k, v] : env.vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& args, const std::string& cwd,
                    const ToolEnv& env) {
  std::vector<std::string> argv_s{env.argv0};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the characters inside argv_s, so that vector must not change or go away
  // before execve. The null pointer added after the loop ends the array, as execve requires; envp
  // is built in the same way.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Unlinked temporary files take the output, so neither stream can block.
  FILE* out_f = std::tmpfile();
  FILE* err_f = std::tmpfile();
  ToolResult r;
  if (!out_f || !err_f) return r;
  // fork copies unwritten stdio buffers into the child, so they are emptied first.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Each failure before the tool starts has its own status: 126 for redirection or folder, 125
    // for a limit, 127 when execve returns. The child leaves with _exit, so none of the test
    // program's exit handlers run in it.
    if (dup2(fileno(out_f), 1) < 0 || dup2(fileno(err_f), 2) < 0 || chdir(cwd.c_str()) != 0)
      _exit(126);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    umask(env.umask);
    if (env.address_space_limit) {
      const rlimit lim{env.address_space_limit, env.address_space_limit};
      if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(125);
    }
    if (env.file_size_limit) {
      const rlimit lim{env.file_size_limit, env.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(125);
    }
    // An ignored signal and a pending alarm both survive execve, which is why they can be set up
    // here, on behalf of a program that knows nothing of them.
    if (env.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
    if (env.timeout_seconds) alarm(env.timeout_seconds);
    execve(env.binary, argv.data(), envp.data());
    _exit(127);
  }
  // The callback runs before waitpid, so the pid still belongs to this child even if it has
  // already ended. It may run before the child has reached execve.
  if (pid > 0 && env.while_running) env.while_running(pid);
  int wstatus = 0;
  // A child ended by SIGKILL, signal 9, gives 137. When fork or waitpid fails, the status stays at
  // -1, which no exit status equals.
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid)
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = slurp_fd(fileno(out_f));
  r.err = slurp_fd(fileno(err_f));
  std::fclose(out_f);
  std::fclose(err_f);
  return r;
}

const char* const kUsage =
    "Usage: quarn_deep_repair [-l max-level 0..3] [--time-budget seconds] [-v]\n"
    "           [-o outdir] [--entry name] archive\n"
    "  -l N            highest repair level to attempt (default 3)\n"
    "  --time-budget S wall-clock budget per entry, seconds (default 120)\n"
    "  -v              verbose: per-level trial counts\n"
    "  -o DIR          output directory for recovered files (default ./repaired)\n"
    "  --entry NAME    repair only the entry with this stored path\n"
    "Levels: L0 standard decode to t, L1 Chase-1 flips,\n"
    "L2 Chase-2 flips, L3 cross-block list decoding.\n";

namespace {

// Moves i past a run of digits and reports whether there was at least one.
bool digits_at(const std::string& s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// "{T}": -?digits.ddd; every other character stands for itself.
bool line_matches(const std::string& tpl, const std::string& line) {
  size_t i = 0, j = 0;
  while (i < tpl.size()) {
    // Near the end of the template compare sees fewer than three characters, which cannot equal
    // "{T}", so they are matched literally.
    if (tpl.compare(i, 3, "{T}") != 0) {
      if (j >= line.size() || line[j] != tpl[i]) return false;
      ++i, ++j;
      continue;
    }
    i += 3;
    if (j < line.size() && line[j] == '-') ++j;
    if (!digits_at(line, j)) return false;
    // Index of the first decimal. For "12.345" the point is at 2, frac is 3 and the digits end at
    // 6, and 6 - 3 gives the three decimals required; "0.12" gives 2 and fails.
    const size_t frac = j + 1;
    if (j >= line.size() || line[j] != '.') return false;
    ++j;
    if (!digits_at(line, j) || j - frac != 3) return false;
  }
  return j == line.size();
}

}  // namespace

::testing::AssertionResult lines_match(const std::string& text,
                                       const std::vector<std::string>& templates) {
  // getline yields the same lines with or without a final newline, so its absence has to be caught
  // here. Empty text passes this check and matches an empty template list.
  if (!text.empty() && text.back() != '\n')
    return ::testing::AssertionFailure() << "output does not end with a newline:\n" << text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Common lines are compared before the counts, so a failure shows the first differing line
  // rather than just two numbers.
  for (size_t k = 0; k < lines.size() && k < templates.size(); ++k)
    if (!line_matches(templates[k], lines[k]))
      return ::testing::AssertionFailure() << "line " << k + 1 << ":\n  got      " << lines[k]
                                           << "\n  expected " << templates[k];
  if (lines.size() != templates.size())
    return ::testing::AssertionFailure() << lines.size() << " lines, expected "
                                         << templates.size() << ":\n" << text;
  return ::testing::AssertionSuccess();
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

WriterEntry file_entry(const std::string& path, const std::string& data, uint32_t mode) {
  WriterEntry e;
  e.path = path;
  e.data = bytes_of(data);
  e.mode = mode;
  return e;
}

WriterEntry dir_entry(const std::string& path) {
  WriterEntry e;
  e.path = path;
  e.is_dir = true;
  e.mode = 0755;
  return e;
}

void make_archive(const std::string& path, const ArchivePlan& plan) {
  // A fatal assertion returns from this helper only; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(write_archive_file(path, plan)) << path;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link counts as existing even when its target is
  // missing.
  return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

unsigned mode_bits(const std::string& path) {
  struct stat st;
  // The result below never exceeds 07777, so this value cannot be mistaken for a real mode.
  if (lstat(path.c_str(), &st) != 0) return 0xffffffffu;
  return st.st_mode & 07777u;
}

std::vector<OpenFile> open_files_below(pid_t pid, const std::string& dir) {
  std::vector<OpenFile> out;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (!d) return out;
  while (dirent* de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    const std::string link = fds + "/" + de->d_name;
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    const std::string target(buf, static_cast<size_t>(n));
    struct stat st;
    // The added slash keeps "/tmp/x/out2/a" from matching the folder "/tmp/x/out". stat on the
    // /proc link reaches the open file itself, even when it no longer has a name.
    if (target.rfind(dir + "/", 0) != 0 || stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    out.push_back({target, st.st_mode & 07777u});
  }
  closedir(d);
  return out;
}

std::vector<std::string> list_tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing root or an error while walking ends the loop without an exception, and the list
  // holds what was found up to then.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    // A link to a folder gets no slash and is not entered, so it shows up in a test as a plain
    // name.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string plain_recovered(const std::string& path) {
  return path +
         ": RECOVERED at L0 in {T}s (L0 {T}s, L1 0.000s, L2 0.000s, L3 0.000s) cands 1 "
         "crc-rejects 0 sha-rejects 0 bch-corrected 0";
}

std::string summary(int recovered, int l0, int l1, int failed, int dirs) {
  return "deep repair: " + std::to_string(recovered) + " recovered (L0 " + std::to_string(l0) +
         ", L1 " + std::to_string(l1) + ", L2 0, L3 0), " + std::to_string(failed) +
         " failed, " + std::to_string(dirs) + " directories, {T}s total";
}

WriterEntry needs_l1_entry(const std::string& path) {
  WriterEntry e;
  e.path = path;
  // The factor 37 makes neighbouring bytes differ: 11, 48, 85 and so on, reduced modulo 256. The
  // 100 bytes cover bits 0 to 799, so eight of the flips below hit data and bit 870 hits parity.
  for (int i = 0; i < 100; ++i) e.data.push_back(static_cast<uint8_t>(i * 37 + 11));
  e.bch_code = 20;  // m 12, t 8: one block of 100 data bytes and 12 parity bytes
  // t + 1 = 9 errors spread over data and parity: beyond the hard decoder.
  for (uint64_t bit : {3u, 77u, 150u, 301u, 402u, 555u, 640u, 799u, 870u})
    e.bch_flips.push_back({0, bit});
  return e;
}
