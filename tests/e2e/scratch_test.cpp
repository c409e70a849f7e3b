// The temporary folders and files every test group uses: where they go and
// that they are gone afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for the scope and restores it.
class TmpdirAs {
 public:
  explicit TmpdirAs(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirAs() {
    if (had_) setenv("TMPDIR", old_.c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(Scratch, FoldersAndFilesGoUnderTmpdir) {
  ScratchDir outer;
  TmpdirAs tmpdir(outer.path());
  std::string inner_path;
  {
    ScratchDir inner;
    inner_path = inner.path();
    EXPECT_EQ(fs::path(inner.path()).parent_path(), fs::path(outer.path()));
    std::string file;
    const int fd = make_temp_file(file);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(outer.path()));
    const int unnamed = unnamed_temp_file();
    ASSERT_GE(unnamed, 0);
    close(unnamed);
    fs::remove(file);
  }
  EXPECT_FALSE(fs::exists(inner_path));
  // The unnamed file left no name behind: only what the test removed itself was there.
  EXPECT_TRUE(fs::is_empty(outer.path()));
}

}  // namespace
