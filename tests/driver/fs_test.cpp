// make_dirs and parent_dir: the path rules the driver relies on when it
// joins stored paths under the output directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver/driver.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

struct ParentCase {
  const char* path;
  const char* parent;
};

TEST(ParentDir, Table) {
  // A single slash is cut before the last component, not a whole run: "out//f" gives "out/". With
  // a trailing slash the last component is empty, so "out/d/" gives "out/d", unlike dirname.
  const ParentCase cases[] = {
      {"f.txt", "."},          {"", "."},          {"/", "/"},           {"/f", "/"},
      {"out/f.txt", "out"},    {"out/a/b", "out/a"}, {"out//f", "out/"},  {"out/d/", "out/d"},
      {"./f", "."},            {"a/./b", "a/."},   {"//x", "/"},
  };
  for (const ParentCase& c : cases) EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
}

class MakeDirs : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return dir_ / rel; }
  // The temporary stream closes at the end of the statement, so the file is on disk when the
  // caller goes on.
  void touch(const std::string& rel) const { std::ofstream(at(rel)) << "x"; }

  ScratchDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this reference is
  // taken from it.
  const std::string& root_ = dir_.path();
};

TEST_F(MakeDirs, CreatesEveryMissingComponent) {
  EXPECT_EQ(make_dirs(at("a/b/c").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  // Already there: still success.
  EXPECT_EQ(make_dirs(at("a/b/c").c_str()), 0);
  EXPECT_EQ(make_dirs(at("a/b").c_str()), 0);
}

TEST_F(MakeDirs, TrailingAndDoubledSlashes) {
  EXPECT_EQ(make_dirs(at("t///").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(at("t")));
  EXPECT_EQ(make_dirs(at("u//v/./w").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(at("u/v/w")));
}

TEST_F(MakeDirs, EmptyPathAndRootSucceed) {
  EXPECT_EQ(make_dirs(""), 0);
  EXPECT_EQ(make_dirs("/"), 0);
  EXPECT_EQ(make_dirs("///"), 0);
}

TEST_F(MakeDirs, RelativePathsStartAtTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(root_);
  // The working directory belongs to the whole process, so the result is kept and the old
  // directory restored before anything is checked.
  const int rc = make_dirs("rel/x");
  fs::current_path(old);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::is_directory(at("rel/x")));
}

TEST_F(MakeDirs, FileInTheWayFailsWithNotADirectory) {
  touch("file");
  for (const char* rel : {"file", "file/", "file/sub", "file/sub/deeper"}) {
    // Cleared on each round, or ENOTDIR left by the previous path could satisfy the check.
    errno = 0;
    EXPECT_EQ(make_dirs(at(rel).c_str()), -1) << rel;
    EXPECT_EQ(errno, ENOTDIR) << rel;
  }
  EXPECT_FALSE(fs::exists(at("file/sub")));
}

// A component longer than any file name: mkdir's own error comes back.
TEST_F(MakeDirs, CreationFailureKeepsTheSystemError) {
  const std::string name(300, 'n');
  errno = 0;
  EXPECT_EQ(make_dirs(at("ok/" + name + "/x").c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // Components made before the failure are not rolled back.
  EXPECT_TRUE(fs::is_directory(at("ok")));
}

}  // namespace
