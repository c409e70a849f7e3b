// Test helpers: archives written to temporary files, stderr captured around
// a call, and a scan result bundle.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "scratch.h"
#include "tools/writer.h"

namespace qdr_test {

// A temporary file holding the given bytes, removed on scope exit.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    int fd = make_temp_file(path_);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }

 private:
  std::string path_;
};

// Runs fn with fd 2 redirected to a temporary file; returns what it wrote.
inline std::string capture_stderr(const std::function<void()>& fn) {
  std::fflush(stderr);
  FILE* sink = std::tmpfile();
  if (!sink) std::abort();
  const int saved = dup(2);
  dup2(fileno(sink), 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  std::string text;
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(sink);
  return text;
}

struct ScanResult {
  int rc = 0;
  std::string err;
  ArchiveInfo info;
  ArchiveIndex index;
};

inline ScanResult scan_file(ArchiveFormat format, const char* path) {
  ScanResult r;
  r.err = capture_stderr([&] {
    r.rc = format == ArchiveFormat::kodr ? kodr_scan_index(path, r.info, r.index)
                                         : qurn_scan_index(path, r.info, r.index);
  });
  return r;
}

inline ScanResult scan_bytes(ArchiveFormat format, const std::vector<uint8_t>& bytes,
                             std::string* path_out = nullptr) {
  TempFile file(bytes);
  if (path_out) *path_out = file.path();
  return scan_file(format, file.c_str());
}

inline std::vector<uint8_t> bytes_of(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace qdr_test
