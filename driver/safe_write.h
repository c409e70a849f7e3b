// Safe output files: a recovered file is written to a private temporary file
// and appears under its name only when complete, by a rename that replaces
// whatever was there (symlink, FIFO, a file with other hard links) without
// writing through it. Directories below the output root are opened one
// component at a time without following symlinks, so a planted link cannot
// lead a write outside the output tree.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// A temporary file that is not yet visible under its final name. With
// O_TMPFILE it has no name at all; otherwise it has a hidden O_EXCL name in
// the creation directory, which is removed on every error path and, through
// a handler, on SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE (installed by
// pending_file_create where the signal is at its default action), which
// also ignores SIGXFSZ, so a write past the file size limit fails with EFBIG
// instead of ending the process.
struct PendingFile {
  int fd = -1;       // the temporary file, open for writing; -1 when none
  int dir_fd = -1;   // hidden-name fallback: the creation directory (owned)
  int slot = -1;     // hidden-name fallback: its entry in the signal cleanup table
  char name[32] = {};  // hidden-name fallback: the name in dir_fd
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();
};

// Creates a private temporary file (mode 0600) in directory dir_fd: with
// O_TMPFILE, or with a hidden name where the file system refuses O_TMPFILE
// (EOPNOTSUPP, EISDIR or EINVAL). 0, or -1 with errno from the failing call.
int pending_file_create(PendingFile& f, int dir_fd);
// The same with a hidden name at once: the fallback alone, so it can be
// used (and tested) on any file system.
int pending_file_create_named(PendingFile& f, int dir_fd);
// Writes all of data at the current end of the file. 0, or -1 with errno.
int pending_file_write(PendingFile& f, std::span<const uint8_t> data);
// Sets the mode to mode & 07777 when mode != 0 (else to what a plain create
// would give: 0666 less the umask), then makes the file appear as `name` in
// dest_dir_fd, which may differ from the creation directory (same file
// system). Whatever is at `name` is replaced by rename. 0, or -1 with errno;
// either way the temporary file is gone, and on -1 the old file is untouched.
int pending_file_commit(PendingFile& f, int dest_dir_fd, const char* name, unsigned mode);
// Removes the temporary file; idempotent.
void pending_file_discard(PendingFile& f);

// Opens the directory chain `rel` (relative, '/'-separated; empty and "."
// components are skipped, ".." is refused with EPERM) beneath root_fd,
// creating missing components with mode 0777 less the umask when create is
// true. A symlink component fails with ELOOP, any other non-directory with
// ENOTDIR. Returns an O_PATH fd (for the *at calls and pending_file_create;
// it cannot list the directory), or -1 with errno.
int open_dirs_beneath(int root_fd, const std::string& rel, bool create);
