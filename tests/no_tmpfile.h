// A file system without O_TMPFILE, as the calling process sees it: a seccomp
// filter makes every openat with O_TMPFILE fail with a chosen errno, so the
// output files' hidden-name fallback is reached through its real trigger.
// The filter cannot be removed again: install it in a forked child only.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// True when the filter is in place for this process and its later children;
// false where it cannot be (another architecture, seccomp not permitted).
inline bool deny_o_tmpfile(int error) {
#if defined(__x86_64__)
  constexpr uint32_t kArgFlags = offsetof(seccomp_data, args) + 2 * sizeof(uint64_t);  // low half
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgFlags),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, __O_TMPFILE),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __O_TMPFILE, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
  };
  const sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
  (void)error;
  return false;
#endif
}

// True when deny_o_tmpfile works on this machine; tried in a child, so the
// calling process keeps O_TMPFILE.
inline bool o_tmpfile_can_be_denied() {
  const pid_t pid = fork();
  if (pid == 0) _exit(deny_o_tmpfile(EOPNOTSUPP) ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}
