// The output tree against a hostile archive or a hostile neighbour: planted
// links, FIFOs and hard links at stored paths, writes that fail or are
// interrupted part way, the permissions of a file while it is written, and
// stored names with control bytes on standard output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/harness.h"

namespace {

namespace fs = std::filesystem;

// What the callback saw while the tool was running.
struct Seen {
  bool temp_file = false;          // a regular file open below out/ was found
  unsigned temp_mode = 0;          // its mode at that moment
  unsigned widest_visible = 0;     // widest mode of any name under out/ then
};

struct SafetyCase {
  const char* name;
  void (*setup)(const ScratchDir&);  // writes a.qurn, plants things under out/
  void (*env)(ToolEnv&, const ScratchDir&, Seen&);
  int status;
  std::vector<std::string> out;
  std::string err;
  std::vector<std::string> tree;  // list_tree of out/
  void (*check)(const ScratchDir&, const Seen&);
};

void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kLarge = size_t{64} << 20;

void archive_of(const ScratchDir& d, std::vector<WriterEntry> entries) {
  ArchivePlan s;
  s.entries = std::move(entries);
  make_archive(d / "a.qurn", s);
}

void put(const std::string& path, const std::string& data) { write_bytes(path, bytes_of(data)); }

// ---- Setups -------------------------------------------------------------------------

void symlink_at_file(const ScratchDir& d) {
  archive_of(d, {file_entry("a.txt", "from the archive\n", 04755)});
  fs::create_directory(d / "out");
  put(d / "victim", "victim\n");
  chmod((d / "victim").c_str(), 0640);
  fs::create_symlink("../victim", d / "out/a.txt");
}

void symlink_at_directory(const ScratchDir& d) {
  archive_of(d, {file_entry("dir/b.txt", "b\n", 04755), file_entry("c.txt", "c\n")});
  fs::create_directories(d / "elsewhere");
  fs::create_directory(d / "out");
  fs::create_directory_symlink("../elsewhere", d / "out/dir");
}

void dangling_symlink_at_directory(const ScratchDir& d) {
  archive_of(d, {file_entry("dir/sub/b.txt", "b\n")});
  fs::create_directory(d / "out");
  fs::create_directory_symlink("../nowhere", d / "out/dir");
}

void symlink_at_directory_entry(const ScratchDir& d) {
  archive_of(d, {dir_entry("dir"), dir_entry("dir/sub")});
  fs::create_directories(d / "elsewhere");
  fs::create_directory(d / "out");
  fs::create_directory_symlink("../elsewhere", d / "out/dir");
}

void fifo_at_file(const ScratchDir& d) {
  archive_of(d, {file_entry("p", "through no pipe\n")});
  fs::create_directory(d / "out");
  ASSERT_EQ(mkfifo((d / "out/p").c_str(), 0644), 0);
}

void hard_link_at_file(const ScratchDir& d) {
  archive_of(d, {file_entry("h.txt", "new\n")});
  fs::create_directory(d / "out");
  put(d / "keep.txt", "old\n");
  fs::create_hard_link(d / "keep.txt", d / "out/h.txt");
}

// The output directory itself is the user's choice: a link to it is followed.
void output_dir_is_a_link(const ScratchDir& d) {
  archive_of(d, {file_entry("sub/f.txt", "through the user's link\n")});
  fs::create_directory(d / "real");
  fs::create_directory_symlink("real", d / "out");
}

// Three pseudo-random MiB (they do not compress) before a small file, and an
// old file at the big one's name that must survive the failed write.
void big_then_small(const ScratchDir& d) {
  archive_of(d, {file_entry("big.bin", noise(3 << 20)), file_entry("small.txt", "small\n")});
  fs::create_directory(d / "out");
  put(d / "out/big.bin", "old\n");
}

void large_entry(const ScratchDir& d) { archive_of(d, {file_entry("large.bin", noise(kLarge))}); }

void large_private_entry(const ScratchDir& d) {
  archive_of(d, {file_entry("secret.bin", noise(kLarge), 0600)});
}

WriterEntry wrong_size(WriterEntry e) {
  e.file_size_field = e.data.size() + 1;
  return e;
}

void control_bytes(const ScratchDir& d) {
  archive_of(d, {file_entry("x: FAILED (stage crc)\nimportant.db", "forged\n"),
                 file_entry("esc\033[2Jred\177", "escape\n"),
                 file_entry("back\\slash\ttab", "tab\n"),
                 file_entry("csi\xc2\x9b" "31m\x9b", "c1\n"),
                 wrong_size(file_entry("size\rmismatch", "short\n"))});
}

// ---- Environments and observers ------------------------------------------------

void plain_env(ToolEnv& env, const ScratchDir&, Seen&) { env.timeout_seconds = 60; }

void one_mib_limit_ignored(ToolEnv& env, const ScratchDir& d, Seen& seen) {
  plain_env(env, d, seen);
  env.file_size_limit = 1 << 20;
  env.ignore_sigxfsz = true;
}

void one_mib_limit_default(ToolEnv& env, const ScratchDir& d, Seen& seen) {
  one_mib_limit_ignored(env, d, seen);
  env.ignore_sigxfsz = false;
}

// Polls the child until it holds a regular file open below out/ (the
// temporary file of the large entry), then calls act; gives up when the
// child is gone.
void on_temp_file(pid_t pid, const std::string& out, Seen& seen,
                  const std::function<void(const OpenFile&)>& act) {
  for (;;) {
    const std::vector<OpenFile> files = open_files_below(pid, out);
    if (!files.empty()) {
      seen.temp_file = true;
      seen.temp_mode = files[0].mode;
      act(files[0]);
      return;
    }
    if (kill(pid, 0) != 0) return;
    std::string stat_text = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat_text.find(") Z ") != std::string::npos) return;  // exited, not yet reaped
    std::this_thread::yield();
  }
}

void sigterm_during_write(ToolEnv& env, const ScratchDir& d, Seen& seen) {
  plain_env(env, d, seen);
  const std::string out = fs::canonical(d.path()).string() + "/out";
  env.while_running = [out, &seen](pid_t pid) {
    on_temp_file(pid, out, seen, [pid](const OpenFile&) { kill(pid, SIGTERM); });
  };
}

// Stops the child while its temporary file is open and records the modes of
// that file and of every name visible under out/ at that moment.
void watch_modes(ToolEnv& env, const ScratchDir& d, Seen& seen) {
  plain_env(env, d, seen);
  env.umask = 0;  // a plain create would give 0666
  const std::string out = fs::canonical(d.path()).string() + "/out";
  env.while_running = [out, &seen](pid_t pid) {
    on_temp_file(pid, out, seen, [&](const OpenFile&) {
      kill(pid, SIGSTOP);
      const std::vector<OpenFile> files = open_files_below(pid, out);
      if (!files.empty()) seen.temp_mode = files[0].mode;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::end(it);
           it.increment(ec))
        seen.widest_visible |= mode_bits(it->path().string());
      kill(pid, SIGCONT);
    });
  };
}

// ---- Checks ------------------------------------------------------------------------

void victim_untouched(const ScratchDir& d, const Seen&) {
  EXPECT_EQ(read_file(d / "victim"), "victim\n");
  EXPECT_EQ(mode_bits(d / "victim"), 0640u);
  EXPECT_EQ(read_file(d / "out/a.txt"), "from the archive\n");
  EXPECT_EQ(mode_bits(d / "out/a.txt"), 04755u);
  EXPECT_FALSE(fs::is_symlink(d / "out/a.txt"));
}

void elsewhere_empty(const ScratchDir& d, const Seen&) {
  EXPECT_EQ(list_tree(d / "elsewhere"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(d / "out/dir"));
  EXPECT_EQ(read_file(d / "out/c.txt"), "c\n");
}

void nowhere_not_made(const ScratchDir& d, const Seen&) {
  EXPECT_FALSE(exists(d / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(d / "out/dir"));
}

void elsewhere_still_empty(const ScratchDir& d, const Seen&) {
  EXPECT_EQ(list_tree(d / "elsewhere"), std::vector<std::string>{});
}

void fifo_replaced(const ScratchDir& d, const Seen&) {
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "out/p")));
  EXPECT_EQ(read_file(d / "out/p"), "through no pipe\n");
}

void other_link_kept(const ScratchDir& d, const Seen&) {
  EXPECT_EQ(read_file(d / "keep.txt"), "old\n");
  EXPECT_EQ(read_file(d / "out/h.txt"), "new\n");
}

void written_into_link_target(const ScratchDir& d, const Seen&) {
  EXPECT_TRUE(fs::is_symlink(d / "out"));
  EXPECT_EQ(read_file(d / "real/sub/f.txt"), "through the user's link\n");
}

void old_file_and_small_kept(const ScratchDir& d, const Seen&) {
  EXPECT_EQ(read_file(d / "out/big.bin"), "old\n");
  EXPECT_EQ(read_file(d / "out/small.txt"), "small\n");
}

void terminated_while_writing(const ScratchDir&, const Seen& seen) {
  EXPECT_TRUE(seen.temp_file) << "the temporary file was never seen open";
}

void never_wider_than_600(const ScratchDir& d, const Seen& seen) {
  EXPECT_TRUE(seen.temp_file) << "the temporary file was never seen open";
  EXPECT_EQ(seen.temp_mode, 0600u);
  EXPECT_EQ(seen.widest_visible & 077u, 0u);
  EXPECT_EQ(mode_bits(d / "out/secret.bin"), 0600u);
}

// Real names on disk; no byte below 0x20 but the line ends, no DEL.
void control_bytes_quoted(const ScratchDir& d, const Seen&) {
  EXPECT_EQ(read_file(d / "out/x: FAILED (stage crc)\nimportant.db"), "forged\n");
  EXPECT_EQ(read_file(d / "out/esc\033[2Jred\177"), "escape\n");
}

const std::string kDirLink =
    "quarn_deep_repair: cannot create out/dir: Too many levels of symbolic links\n"
    "quarn_deep_repair: cannot write out/dir/";

const SafetyCase kCases[] = {
    {"SymlinkAtFilePathIsReplaced", symlink_at_file, plain_env, 0,
     {plain_recovered("a.txt"), summary(1, 1, 0, 0, 0)}, "", {"a.txt"}, victim_untouched},
    {"SymlinkAtDirectoryPathIsRefused", symlink_at_directory, plain_env, 2,
     {plain_recovered("c.txt"), summary(1, 1, 0, 0, 0)},
     kDirLink + "b.txt: Too many levels of symbolic links\n", {"c.txt", "dir"}, elsewhere_empty},
    {"DanglingSymlinkAtDirectoryPathIsRefused", dangling_symlink_at_directory, plain_env, 2,
     {summary(0, 0, 0, 0, 0)},
     "quarn_deep_repair: cannot create out/dir/sub: Too many levels of symbolic links\n"
     "quarn_deep_repair: cannot write out/dir/sub/b.txt: Too many levels of symbolic links\n",
     {"dir"}, nowhere_not_made},
    {"SymlinkAtDirectoryEntryIsRefused", symlink_at_directory_entry, plain_env, 0,
     {summary(0, 0, 0, 0, 2)},
     "quarn_deep_repair: cannot create directory out/dir: Too many levels of symbolic links\n"
     "quarn_deep_repair: cannot create directory out/dir/sub: Too many levels of symbolic "
     "links\n",
     {"dir"}, elsewhere_still_empty},
    {"OutputDirectoryMayBeALink", output_dir_is_a_link, plain_env, 0,
     {plain_recovered("sub/f.txt"), summary(1, 1, 0, 0, 0)}, "", {"sub/", "sub/f.txt"},
     written_into_link_target},
    {"FifoAtFilePathIsReplacedWithoutHanging", fifo_at_file, plain_env, 0,
     {plain_recovered("p"), summary(1, 1, 0, 0, 0)}, "", {"p"}, fifo_replaced},
    {"HardLinkedFileIsReplacedNotRewritten", hard_link_at_file, plain_env, 0,
     {plain_recovered("h.txt"), summary(1, 1, 0, 0, 0)}, "", {"h.txt"}, other_link_kept},
    {"WriteFailingPartWayLeavesNothing", big_then_small, one_mib_limit_ignored, 2,
     {plain_recovered("small.txt"), summary(1, 1, 0, 0, 0)},
     "quarn_deep_repair: cannot write out/big.bin: File too large\n", {"big.bin", "small.txt"},
     old_file_and_small_kept},
    // SIGXFSZ at its default action would end the run: the tool ignores it.
    {"WriteBeyondFileSizeLimitFailsOnlyThatEntry", big_then_small, one_mib_limit_default, 2,
     {plain_recovered("small.txt"), summary(1, 1, 0, 0, 0)},
     "quarn_deep_repair: cannot write out/big.bin: File too large\n", {"big.bin", "small.txt"},
     old_file_and_small_kept},
    {"SigtermDuringLargeWriteLeavesNothing", large_entry, sigterm_during_write, 128 + SIGTERM,
     {}, "", {}, terminated_while_writing},
    {"PrivateEntryNeverVisibleWithWiderMode", large_private_entry, watch_modes, 0,
     {plain_recovered("secret.bin"), summary(1, 1, 0, 0, 0)}, "", {"secret.bin"},
     never_wider_than_600},
    {"ControlBytesInStoredPathsAreQuoted", control_bytes, plain_env, 3,
     {plain_recovered("x: FAILED (stage crc)\\nimportant.db"),
      plain_recovered("esc\\033[2Jred\\177"), plain_recovered("back\\\\slash\\ttab"),
      plain_recovered("csi\\302\\23331m\\233"), summary(4, 4, 0, 1, 0)},
     "quarn_deep_repair: size\\rmismatch: size mismatch after repair (got 6, expected 7)\n",
     {"back\\slash\ttab", "csi\xc2\x9b" "31m\x9b", "esc\033[2Jred\177",
      "x: FAILED (stage crc)\nimportant.db"},
     control_bytes_quoted},
};

class OutputSafety : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(OutputSafety, LeavesOnlyCompleteFilesInsideTheOutputDirectory) {
  const SafetyCase& c = GetParam();
  ScratchDir dir;
  c.setup(dir);
  ToolEnv env;
  Seen seen;
  c.env(env, dir, seen);
  const ToolResult r = run_tool({"-o", "out", "a.qurn"}, dir.path(), env);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(lines_match(r.out, c.out));
  // One line per report: the only control byte on either stream is the line
  // end; no C1 control either (these outputs hold no other byte above 0x7f).
  for (const std::string* s : {&r.out, &r.err})
    for (char ch : *s) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f && (b < 0x80 || b > 0x9f)))
          << "raw byte " << int(b);
    }
  std::vector<std::string> tree = c.tree;
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(list_tree(dir / "out"), tree);  // no temporary file, no partial file
  c.check(dir, seen);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputSafety, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
