// Safe output files and the no-follow directory walk (see safe_write.h).
//
// The temporary file is created with O_TMPFILE where the file system has it:
// it has no name until it is complete, so not even a kill -9 leaves anything
// behind. Elsewhere it gets a hidden name made with O_EXCL; that name is
// recorded in a small table that a handler for the terminating signals
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE) walks (unlinkat only, which
// is async-signal-safe) before the signal is raised again with its default
// action. SIGXFSZ is ignored instead: a file beyond the size limit (ulimit
// -f) then fails its write with EFBIG, that entry gets its cannot-write
// message, and the run goes on.
//
// Commit: an O_TMPFILE file is linked in through /proc/self/fd/N, straight
// to its final name when that is free, else to a hidden name that then
// replaces the final one; a named temporary replaces it directly. The
// replacement is a rename (or a name exchange, see replace_name), which never
// follows a symlink at the target and replaces a FIFO or a hard link instead
// of opening it.
#include "driver/safe_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// ---- Cleanup of hidden names on a signal -----------------------------------

struct CleanupSlot {
  volatile sig_atomic_t active = 0;
  int dir_fd = -1;
  char name[sizeof PendingFile::name] = {};
};

constexpr int kCleanupSlots = 8;
CleanupSlot g_slots[kCleanupSlots];

extern "C" void remove_pending_names(int sig) {
  const int saved = errno;
  for (CleanupSlot& s : g_slots)
    if (s.active) (void)unlinkat(s.dir_fd, s.name, 0);
  // SA_RESETHAND restored the default action; the signal stays blocked until
  // the handler returns, and is then delivered again with that action.
  (void)raise(sig);
  errno = saved;
}

// Checked on every temporary file, as something else may have reset a
// signal in between: a terminating signal at its default action gets the
// handler, one the process was told to ignore (nohup) or handles itself is
// left alone.
void install_cleanup_handlers() {
  (void)signal(SIGXFSZ, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = remove_pending_names;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    (void)sigaction(sig, &sa, nullptr);
  }
}

// Records (dir_fd, name) for the handler; the slot index, or -1 with EMFILE
// when every slot is taken.
int claim_slot(int dir_fd, const char* name) {
  for (int i = 0; i < kCleanupSlots; ++i) {
    CleanupSlot& s = g_slots[i];
    if (s.active) continue;
    s.dir_fd = dir_fd;
    std::snprintf(s.name, sizeof s.name, "%s", name);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.active = 1;
    return i;
  }
  errno = EMFILE;
  return -1;
}

void release_slot(int slot) {
  if (slot >= 0) g_slots[slot].active = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// ".qdr-" and ten letters or digits from the system's random source.
void hidden_name(char (&name)[sizeof PendingFile::name]) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned counter = 0;
  unsigned char r[10];
  if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // No entropy yet: pid and a counter still differ between runs and calls.
    const unsigned x = static_cast<unsigned>(getpid()) * 2654435761u + ++counter * 40503u;
    for (size_t i = 0; i < sizeof r; ++i) r[i] = static_cast<unsigned char>(x >> (i % 4 * 8));
  }
  char* p = name + std::snprintf(name, sizeof name, ".qdr-");
  for (unsigned char c : r) *p++ = kAlphabet[c % (sizeof kAlphabet - 1)];
  *p = '\0';
}

int close_keeping_errno(int fd) {
  const int saved = errno;
  const int rc = fd >= 0 ? close(fd) : 0;
  errno = saved;
  return rc;
}

mode_t plain_create_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

constexpr int kNameTries = 64;

// The hidden-name fallback of pending_file_create.
int create_named(PendingFile& f, int dir_fd) {
  f.dir_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 3);
  if (f.dir_fd < 0) return -1;
  for (int i = 0; i < kNameTries; ++i) {
    hidden_name(f.name);
    // Claimed before the file exists, so no signal can leave it behind.
    f.slot = claim_slot(f.dir_fd, f.name);
    if (f.slot < 0) break;
    f.fd = openat(f.dir_fd, f.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd >= 0) return 0;
    release_slot(f.slot);
    f.slot = -1;
    if (errno != EEXIST) break;
  }
  const int saved = errno;
  pending_file_discard(f);
  errno = saved;
  return -1;
}

// Moves from_dir/from over to_dir/to, replacing what is there. Over an
// existing file the two names are swapped (RENAME_EXCHANGE) and the old file
// removed afterwards: a plain rename over a file makes ext4 allocate and
// start writing the new file's blocks inside the call (its rename-over
// heuristic), a cost paid in the process that a fresh name does not pay.
// Anything the exchange cannot serve takes the plain rename, whose error
// (EISDIR for a directory) is the one reported.
int replace_name(int from_dir, const char* from, int to_dir, const char* to) {
  struct stat st;
  if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      renameat2(from_dir, from, to_dir, to, RENAME_EXCHANGE) == 0) {
    if (unlinkat(from_dir, from, 0) == 0) return 0;
    // The name changed hands in between: put the old one back.
    (void)renameat2(from_dir, from, to_dir, to, RENAME_EXCHANGE);
  }
  return renameat(from_dir, from, to_dir, to);
}

// Links an O_TMPFILE file in as `name` in dir; 0 or -1 with errno.
int link_anonymous(int fd, int dir, const char* name) {
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  // Without /proc, AT_EMPTY_PATH does the same where the process may use it.
  if (errno == ENOENT && access("/proc/self/fd", F_OK) != 0)
    return linkat(fd, "", dir, name, AT_EMPTY_PATH);
  return -1;
}

// The final name is taken: link under a hidden name, then replace it.
int link_and_replace(int fd, int dir, const char* name) {
  char tmp[sizeof PendingFile::name];
  for (int i = 0; i < kNameTries; ++i) {
    hidden_name(tmp);
    const int slot = claim_slot(dir, tmp);
    if (slot < 0) return -1;
    if (link_anonymous(fd, dir, tmp) != 0) {
      const int saved = errno;
      release_slot(slot);
      if (saved == EEXIST) continue;
      errno = saved;
      return -1;
    }
    const int rc = replace_name(dir, tmp, dir, name);
    const int saved = errno;
    if (rc != 0) (void)unlinkat(dir, tmp, 0);
    release_slot(slot);
    errno = saved;
    return rc;
  }
  errno = EEXIST;
  return -1;
}

// Opens one component below dir, creating it when asked; never follows a
// symlink. Two rounds cover a directory made by someone else in between.
int open_component(int dir, const char* name, bool create) {
  for (int round = 0; round < 2; ++round) {
    const int fd = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == ENOTDIR) {
      struct stat st;
      if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
      else
        errno = ENOTDIR;
      return -1;
    }
    if (errno != ENOENT || !create) return -1;
    if (mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

PendingFile::~PendingFile() { pending_file_discard(*this); }

int pending_file_create(PendingFile& f, int dir_fd) {
  pending_file_discard(f);
  install_cleanup_handlers();
  f.fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (f.fd >= 0) return 0;
  // Only a file system (or kernel) without O_TMPFILE falls back.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  return create_named(f, dir_fd);
}

int pending_file_create_named(PendingFile& f, int dir_fd) {
  pending_file_discard(f);
  install_cleanup_handlers();
  return create_named(f, dir_fd);
}

int pending_file_write(PendingFile& f, std::span<const uint8_t> data) {
  constexpr size_t kMaxWrite = size_t{1} << 30;
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = write(f.fd, p, left < kMaxWrite ? left : kMaxWrite);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int pending_file_commit(PendingFile& f, int dest_dir_fd, const char* name, unsigned mode) {
  if (f.fd < 0) {
    errno = EBADF;
    return -1;
  }
  // Permission bits with set-user-id, set-group-id and sticky; no file type.
  // Applied after the data, as a write would clear the set-id bits.
  (void)fchmod(f.fd, mode != 0 ? static_cast<mode_t>(mode & 07777) : plain_create_mode());
  int rc;
  if (f.slot < 0) {
    rc = link_anonymous(f.fd, dest_dir_fd, name);
    if (rc != 0 && errno == EEXIST) rc = link_and_replace(f.fd, dest_dir_fd, name);
  } else {
    rc = replace_name(f.dir_fd, f.name, dest_dir_fd, name);
    if (rc == 0) {  // the hidden name is gone: nothing left to remove
      release_slot(f.slot);
      f.slot = -1;
    }
  }
  const int saved = errno;
  pending_file_discard(f);
  errno = saved;
  return rc;
}

void pending_file_discard(PendingFile& f) {
  if (f.slot >= 0) {
    (void)unlinkat(f.dir_fd, f.name, 0);
    release_slot(f.slot);
    f.slot = -1;
  }
  close_keeping_errno(f.fd);
  close_keeping_errno(f.dir_fd);
  f.fd = -1;
  f.dir_fd = -1;
  f.name[0] = '\0';
}

int open_dirs_beneath(int root_fd, const std::string& rel, bool create) {
  int fd = openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (fd >= 0 && start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    int next = -1;
    if (part == "..")
      errno = EPERM;
    else
      next = open_component(fd, part.c_str(), create);
    close_keeping_errno(fd);
    fd = next;
  }
  return fd;
}
