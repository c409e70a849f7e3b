// Private temporary files and their commit, on both creation paths
// (O_TMPFILE and the hidden O_EXCL name), and the no-follow directory walk.
#include "driver/safe_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "no_tmpfile.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777u : ~0u;
}

class Scratch {
 public:
  Scratch() {
    fs::create_directory(root_ / "out");
    out_fd_ = open((root_ / "out").c_str(), O_PATH | O_DIRECTORY);
  }
  ~Scratch() { close(out_fd_); }
  const fs::path& root() const { return root_; }
  fs::path out() const { return root_ / "out"; }
  int out_fd() const { return out_fd_; }

 private:
  ScratchDir dir_;
  fs::path root_ = dir_.path();
  int out_fd_ = -1;
};

void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// ---- Commit over whatever sits at the final name --------------------------------

struct Planted {
  const char* name;
  void (*plant)(const Scratch&);   // something at out/f
  void (*intact)(const Scratch&);  // what must be unchanged afterwards
};

void nothing(const Scratch&) {}
void regular(const Scratch& s) { put(s.out() / "f", "old"); }
void link_out(const Scratch& s) {
  put(s.root() / "victim", "victim");
  fs::create_symlink("../victim", s.out() / "f");
}
void dangling(const Scratch& s) { fs::create_symlink("../made-through-link", s.out() / "f"); }
void fifo(const Scratch& s) { ASSERT_EQ(mkfifo((s.out() / "f").c_str(), 0600), 0); }
void hard_link(const Scratch& s) {
  put(s.root() / "other", "old");
  fs::create_hard_link(s.root() / "other", s.out() / "f");
}
void victim_kept(const Scratch& s) { EXPECT_EQ(slurp(s.root() / "victim"), "victim"); }
void nothing_made(const Scratch& s) { EXPECT_FALSE(fs::exists(s.root() / "made-through-link")); }
void other_kept(const Scratch& s) { EXPECT_EQ(slurp(s.root() / "other"), "old"); }

const Planted kPlanted[] = {
    {"Nothing", nothing, nothing},       {"RegularFile", regular, nothing},
    {"SymlinkOut", link_out, victim_kept}, {"DanglingSymlink", dangling, nothing_made},
    {"Fifo", fifo, nothing},            {"HardLink", hard_link, other_kept},
};

// The parameter: the hidden-name file (the fallback) instead of O_TMPFILE.
class SafeWrite : public ::testing::TestWithParam<bool> {
 protected:
  int create(PendingFile& f, int dir_fd) const {
    return GetParam() ? pending_file_create_named(f, dir_fd) : pending_file_create(f, dir_fd);
  }
};

TEST_P(SafeWrite, CommitReplacesWhateverIsThere) {
  for (const Planted& p : kPlanted) {
    SCOPED_TRACE(p.name);
    Scratch s;
    p.plant(s);
    PendingFile f;
    ASSERT_EQ(create(f, s.out_fd()), 0) << std::strerror(errno);
    ASSERT_EQ(pending_file_write(f, bytes("new data")), 0);
    ASSERT_EQ(pending_file_commit(f, s.out_fd(), "f", 0640), 0) << std::strerror(errno);
    EXPECT_EQ(f.fd, -1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.out() / "f")));
    EXPECT_EQ(slurp(s.out() / "f"), "new data");
    EXPECT_EQ(mode_of(s.out() / "f"), 0640u);
    EXPECT_EQ(names_in(s.out()), std::vector<std::string>{"f"});
    p.intact(s);
  }
}

// Before the commit the file is private: no name at all, or one hidden name
// with mode 0600.
TEST_P(SafeWrite, PendingFileIsPrivate) {
  Scratch s;
  const mode_t old = umask(0);
  PendingFile f;
  const int rc = create(f, s.out_fd());
  umask(old);
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(fstat(f.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777u, 0600u);
  const std::vector<std::string> names = names_in(s.out());
  if (GetParam()) {
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(".qdr-", 0), 0u) << names[0];
    EXPECT_EQ(mode_of(s.out() / names[0]), 0600u);
  } else {
    EXPECT_TRUE(names.empty());
  }
  pending_file_discard(f);
  pending_file_discard(f);  // idempotent
  EXPECT_TRUE(names_in(s.out()).empty());
}

TEST_P(SafeWrite, DestructorRemovesTheTemporaryFile) {
  Scratch s;
  {
    PendingFile f;
    ASSERT_EQ(create(f, s.out_fd()), 0);
    ASSERT_EQ(pending_file_write(f, bytes("partial")), 0);
  }
  EXPECT_TRUE(names_in(s.out()).empty());
}

// A directory at the final name cannot be replaced: EISDIR, nothing left.
TEST_P(SafeWrite, FailedCommitLeavesNothingAndKeepsTheOldName) {
  Scratch s;
  fs::create_directory(s.out() / "d");
  put(s.out() / "d/inside", "kept");
  PendingFile f;
  ASSERT_EQ(create(f, s.out_fd()), 0);
  ASSERT_EQ(pending_file_write(f, bytes("x")), 0);
  errno = 0;
  EXPECT_EQ(pending_file_commit(f, s.out_fd(), "d", 0644), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(f.fd, -1);
  EXPECT_EQ(names_in(s.out()), std::vector<std::string>{"d"});
  EXPECT_EQ(slurp(s.out() / "d/inside"), "kept");
}

// Created in one directory, committed into another (as a streamed write does).
TEST_P(SafeWrite, CommitIntoAnotherDirectory) {
  Scratch s;
  fs::create_directory(s.out() / "sub");
  const int sub = open((s.out() / "sub").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(sub, 0);
  PendingFile f;
  ASSERT_EQ(create(f, s.out_fd()), 0);
  ASSERT_EQ(pending_file_write(f, bytes("moved")), 0);
  ASSERT_EQ(pending_file_commit(f, sub, "g", 0600), 0) << std::strerror(errno);
  close(sub);
  EXPECT_EQ(names_in(s.out()), std::vector<std::string>{"sub"});
  EXPECT_EQ(slurp(s.out() / "sub/g"), "moved");
}

// Mode 0: what a plain create gives; else the low 12 bits, set-id included.
TEST_P(SafeWrite, ModeOfTheCommittedFile) {
  const struct {
    unsigned mode;
    mode_t umask;
    unsigned expected;
  } cases[] = {{0, 027, 0640}, {0, 0, 0666}, {04755, 022, 04755}, {0100600, 0, 0600}};
  for (const auto& c : cases) {
    Scratch s;
    const mode_t old = umask(c.umask);
    PendingFile f;
    EXPECT_EQ(create(f, s.out_fd()), 0);
    EXPECT_EQ(pending_file_commit(f, s.out_fd(), "m", c.mode), 0);
    umask(old);
    EXPECT_EQ(mode_of(s.out() / "m"), c.expected) << std::oct << c.mode << " " << c.umask;
  }
}

// Killed by each terminating signal while the file is pending: the hidden
// name is removed and the process still dies of the signal.
TEST_P(SafeWrite, SignalLeavesNoTemporaryFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    Scratch s;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit no_core{0, 0};  // SIGQUIT would dump core
      setrlimit(RLIMIT_CORE, &no_core);
      signal(sig, SIG_DFL);
      PendingFile f;
      if (create(f, s.out_fd()) != 0) _exit(10);
      if (pending_file_write(f, bytes("partial")) != 0) _exit(11);
      raise(sig);
      _exit(12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
    EXPECT_TRUE(names_in(s.out()).empty()) << sig;
  }
}

// Past the file size limit (ulimit -f) the write fails with EFBIG, even with
// SIGXFSZ at its default action, and the process lives on to discard the
// file.
TEST_P(SafeWrite, FileSizeLimitFailsTheWrite) {
  Scratch s;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    PendingFile f;
    if (create(f, s.out_fd()) != 0) _exit(11);
    if (pending_file_write(f, bytes(std::string(65536, 'x'))) != -1) _exit(12);
    if (errno != EFBIG) _exit(13);
    pending_file_discard(f);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(names_in(s.out()).empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, SafeWrite, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "HiddenName" : "Anonymous"; });

// Where openat refuses O_TMPFILE, only the refusals that mean "not supported
// here" lead to the hidden name; any other error is the caller's. Each case
// runs in a child with the refusal made by a seccomp filter; the child's exit
// status tells what pending_file_create did (0 hidden name, 1 failed with the
// refusal's errno, 2 anything else).
TEST(PendingFileCreate, FallsBackOnlyWhenTheFileSystemRefusesOTmpfile) {
  const struct {
    int error;
    bool fallback;
  } cases[] = {{EOPNOTSUPP, true}, {EISDIR, true},  {EINVAL, true},
               {EACCES, false},    {ENOSPC, false}, {EROFS, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    Scratch s;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!deny_o_tmpfile(c.error)) _exit(125);
      PendingFile f;
      const int rc = pending_file_create(f, s.out_fd());
      const int error = errno;
      if (rc == 0 && f.slot >= 0 && names_in(s.out()).size() == 1 &&
          pending_file_commit(f, s.out_fd(), "f", 0) == 0)
        _exit(0);
      _exit(rc == -1 && error == c.error && f.fd < 0 && names_in(s.out()).empty() ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "no seccomp filter on this system";
    EXPECT_EQ(WEXITSTATUS(status), c.fallback ? 0 : 1);
    EXPECT_EQ(names_in(s.out()), c.fallback ? std::vector<std::string>{"f"}
                                            : std::vector<std::string>{});
  }
}

// ---- open_dirs_beneath ----------------------------------------------------------

struct WalkCase {
  const char* rel;
  bool create;
  int err;  // 0: success
  std::vector<std::string> tree;  // directories under out/ afterwards, besides the planted ones
};

TEST(OpenDirsBeneath, Table) {
  const WalkCase cases[] = {
      {"", true, 0, {}},
      {"a/b/c", true, 0, {"a", "a/b", "a/b/c"}},
      {"a//./b/", true, 0, {"a", "a/b"}},
      {"a/b", false, ENOENT, {}},
      {"link/x", true, ELOOP, {}},      // a symlink to a directory outside
      {"dangling/x", true, ELOOP, {}},  // a symlink to nothing: not made through it
      {"file/x", true, ENOTDIR, {}},
      {"a/../b", true, EPERM, {"a"}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.rel);
    Scratch s;
    fs::create_directory(s.root() / "outside");
    fs::create_directory_symlink("../outside", s.out() / "link");
    fs::create_directory_symlink("../nowhere", s.out() / "dangling");
    put(s.out() / "file", "f");
    errno = 0;
    const int fd = open_dirs_beneath(s.out_fd(), c.rel, c.create);
    EXPECT_EQ(fd >= 0 ? 0 : errno, c.err);
    if (fd >= 0) close(fd);
    std::vector<std::string> dirs;
    for (auto it = fs::recursive_directory_iterator(s.out()); it != fs::end(it); ++it)
      if (it->is_directory() && !it->is_symlink())
        dirs.push_back(it->path().lexically_relative(s.out()).string());
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, c.tree);
    EXPECT_TRUE(fs::is_empty(s.root() / "outside"));
    EXPECT_FALSE(fs::exists(s.root() / "nowhere"));
  }
}

// The fd names the last directory of the chain.
TEST(OpenDirsBeneath, ReturnsTheInnermostDirectory) {
  Scratch s;
  const int fd = open_dirs_beneath(s.out_fd(), "p/q", true);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(mkdirat(fd, "marker", 0700), 0);
  close(fd);
  EXPECT_TRUE(fs::is_directory(s.out() / "p/q/marker"));
}

}  // namespace
