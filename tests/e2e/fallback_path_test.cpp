// The hidden-name fallback of the output files, taken on file systems
// without O_TMPFILE (many FUSE mounts): the repair runs in a child process
// whose openat calls with O_TMPFILE fail with EOPNOTSUPP, and whatever stops
// a write part way (a terminating signal, the file size limit) leaves no
// hidden ".qdr-" name behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "driver/driver.h"
#include "e2e/harness.h"
#include "no_tmpfile.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> hidden_names(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(".qdr-", 0) == 0) v.push_back(e.path().string());
  return v;
}

// Forks a child that repairs d/a.qurn into d/out in-process on the fallback
// path, stderr into err; it exits with run_repair's status (124 when
// O_TMPFILE could not be refused).
pid_t start_repair(const ScratchDir& d, FILE* err, rlim_t file_size_limit) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const rlimit no_core{0, 0};  // SIGQUIT would dump core
  setrlimit(RLIMIT_CORE, &no_core);
  if (file_size_limit) {
    const rlimit lim{file_size_limit, file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(125);
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
  if (!std::freopen("/dev/null", "w", stdout) || dup2(fileno(err), 2) < 0 ||
      chdir(d.path().c_str()) != 0)
    _exit(126);
  if (!deny_o_tmpfile(EOPNOTSUPP)) _exit(124);
  _exit(run_repair("quarn_deep_repair", "a.qurn", "out", 0, 60, nullptr, 0));
}

void make_plan(const ScratchDir& d, std::vector<WriterEntry> entries) {
  ArchivePlan plan;
  plan.entries = std::move(entries);
  make_archive(d / "a.qurn", plan);
}

// Each terminating signal, sent while the hidden name of a 64 MiB entry is
// on disk: the name is gone and the child died of that signal.
TEST(FallbackPath, SignalDuringWriteLeavesNoHiddenName) {
  if (!o_tmpfile_can_be_denied()) GTEST_SKIP() << "O_TMPFILE cannot be refused here (seccomp)";
  const std::string data = noise(size_t{64} << 20);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    ScratchDir d;
    make_plan(d, {file_entry("large.bin", data)});
    fs::create_directory(d / "out");
    FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    const pid_t pid = start_repair(d, err, 0);
    ASSERT_GT(pid, 0);
    bool seen = false;
    int status = 0;
    for (;;) {
      if (!hidden_names(d / "out").empty()) {
        seen = true;
        kill(pid, sig);
        break;
      }
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::yield();
    }
    if (seen) {
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    std::fclose(err);
    ASSERT_TRUE(seen) << "the hidden name was never seen; status " << status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(hidden_names(d / "out"), std::vector<std::string>{});
    EXPECT_FALSE(exists(d / "out/large.bin"));
  }
}

// ulimit -f with SIGXFSZ at its default action: the big entry's write fails
// with its message, the hidden name is removed, the next entry is written
// and the run ends with status 2.
TEST(FallbackPath, FileSizeLimitFailsOnlyThatEntry) {
  if (!o_tmpfile_can_be_denied()) GTEST_SKIP() << "O_TMPFILE cannot be refused here (seccomp)";
  ScratchDir d;
  make_plan(d, {file_entry("big.bin", noise(3 << 20)), file_entry("small.txt", "small\n")});
  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  const pid_t pid = start_repair(d, err, 1 << 20);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string text(4096, '\0');
  std::rewind(err);
  text.resize(std::fread(text.data(), 1, text.size(), err));
  std::fclose(err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_EQ(text, "quarn_deep_repair: cannot write out/big.bin: File too large\n");
  EXPECT_EQ(list_tree(d / "out"), std::vector<std::string>{"small.txt"});
  EXPECT_EQ(read_file(d / "out/small.txt"), "small\n");
}

}  // namespace
