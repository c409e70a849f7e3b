// The tests' one way to make temporary folders and files: under $TMPDIR when
// it is set, else /tmp, and gone when their owner goes out of scope.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

// The folder temporary files go in.
inline std::string temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A fresh folder, removed with its contents. The removal first makes every
// folder below it searchable and writable again, so a test that took those
// permissions away cannot make it stop half way.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = temp_root() + "/qdr-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + temp_root());
    path_ = tmpl;
  }
  ~ScratchDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Creates a new empty file and returns it open for reading and writing, its
// name in path; -1 when that fails.
inline int make_temp_file(std::string& path) {
  path = temp_root() + "/qdr-test-XXXXXX";
  return mkstemp(path.data());
}

// An open temporary file without a name (removed at once, so nothing is left
// behind however the test ends); -1 when it cannot be made.
inline int unnamed_temp_file() {
  std::string path;
  const int fd = make_temp_file(path);
  if (fd >= 0) unlink(path.c_str());
  return fd;
}
