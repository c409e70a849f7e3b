// Output-tree helpers: mkdir -p and the parent of a joined output path.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "driver/driver.h"

// Every prefix that ends at a "/" (from the second character on) or at the
// end is made a directory unless it already is one. A prefix that exists but
// is not a directory fails with ENOTDIR, which is what the caller reports.
int make_dirs(const char* path) {
  std::string p(path);
  if (p.empty()) return 0;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    const std::string prefix = p.substr(0, i);
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      errno = ENOTDIR;
      return -1;
    }
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
