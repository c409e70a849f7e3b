// recover_entry, the one path from a stored file to the output folder, called
// in this process with the repair tool's options and with salvage's: each
// outcome with its messages, and what the two programs make of it (status,
// the summary's failed count). Standard output and error are captured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/messages.h"
#include "driver/recover.h"
#include "e2e/harness.h"

namespace {

struct Captured {
  std::string out, err;
};

Captured capture(const ScratchDir& d, const std::function<void()>& fn) {
  std::fflush(nullptr);
  const int out = open((d / "cap.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open((d / "cap.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(out, 1);
  dup2(err, 2);
  fn();
  std::fflush(nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  for (int fd : {out, err, saved_out, saved_err}) close(fd);
  return {read_file(d / "cap.out"), read_file(d / "cap.err")};
}

std::string replaced(std::string s, const std::string& key, const std::string& value) {
  for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  return s;
}

// What a case does to the entry or its surroundings before the call.
struct Surroundings {
  std::string* path;
  int* archive_fd;
  const ScratchDir* dir;
  uint64_t stored_offset;
};

struct RecoverCase {
  const char* name;
  bool needs_l1;  // the entry fails at level 0
  void (*setup)(Surroundings&);
  Recovered outcome;
  const char* out_start;  // standard output begins with this ("" for nothing)
  const char* err;        // {OUT}: the output folder, {ARC}: the archive
  int status[2];          // repair tool, salvage
  int failed[2];          // the summary's failed count: repair tool, salvage
  const char* written;    // the file made beneath the output folder, or null
};

const RecoverCase kCases[] = {
    {"recovered", false, [](Surroundings&) {}, Recovered::ok, "f.txt: RECOVERED at L0 in ", "",
     {0, 0}, {0, 0}, "f.txt"},
    {"failed at the highest level", true, [](Surroundings&) {}, Recovered::failed,
     "f.txt: FAILED (stage ", "", {3, 3}, {1, 1}, nullptr},
    {"archive cut before the stored bytes end", false,
     [](Surroundings& s) { ASSERT_EQ(ftruncate(*s.archive_fd, static_cast<off_t>(s.stored_offset + 2)), 0); },
     Recovered::unreadable, "", "quarn_inspect: truncated data for f.txt\n", {3, 2}, {0, 1},
     nullptr},
    {"read error keeps its own errno", false,
     [](Surroundings& s) {
       close(*s.archive_fd);
       *s.archive_fd = open(s.dir->path().c_str(), O_RDONLY | O_DIRECTORY);  // pread: EISDIR
     },
     Recovered::unreadable, "", "quarn_inspect: cannot read {ARC}: Is a directory\n", {3, 2},
     {0, 1}, nullptr},
    {"name of a folder", false, [](Surroundings& s) { *s.path = "trail/"; }, Recovered::refused, "",
     "quarn_inspect: cannot write {OUT}/trail/: Is a directory\n", {2, 2}, {0, 1}, nullptr},
    {"parent is a file", false,
     [](Surroundings& s) {
       *s.path = "sub/f.txt";
       write_bytes(*s.dir / "out/sub", bytes_of("in the way\n"));
     },
     Recovered::not_written, "",
     "quarn_inspect: cannot create {OUT}/sub: Not a directory\n"
     "quarn_inspect: cannot write {OUT}/sub/f.txt: Not a directory\n",
     {2, 2}, {0, 1}, nullptr},
};

TEST(RecoverEntry, EachOutcomeWithWhatEachProgramMakesOfIt) {
  set_program_name("quarn_inspect");
  for (const RecoverCase& c : kCases) {
    for (const bool salvage : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (salvage ? ", salvage" : ", repair tool"));
      ScratchDir d;
      ArchivePlan plan;
      const WriterEntry entry = c.needs_l1 ? needs_l1_entry("f.txt") : file_entry("f.txt", "hello\n");
      plan.entries = {entry};
      std::vector<WrittenEntry> written;
      write_bytes(d / "a.qurn", write_archive(plan, &written));
      ASSERT_EQ(mkdir((d / "out").c_str(), 0755), 0);
      EntryHeader h;
      static_cast<StoredEntry&>(h) = stored_entry_of(entry, written[0]);
      h.path = entry.path;
      h.mode = 0644;
      int archive_fd = open((d / "a.qurn").c_str(), O_RDWR);
      ASSERT_GE(archive_fd, 0);
      Surroundings setup{&h.path, &archive_fd, &d, h.offset};
      c.setup(setup);

      RecoverRun run;
      run.opt.max_level = 0;
      if (salvage) {
        run.opt.stop_after_read_failure = false;
        run.opt.read_failure_status = 2;
        run.opt.count_undelivered = true;
      }
      const std::string archive = d / "a.qurn", out_dir = d / "out";
      run.archive_fd = archive_fd;
      run.archive_path = archive.c_str();
      run.out_dir = out_dir.c_str();
      run.out_fd = open(out_dir.c_str(), O_PATH | O_DIRECTORY);
      Recovered outcome = Recovered::ok;
      const Captured got = capture(d, [&] { outcome = recover_entry(run, h); });
      close(run.out_fd);
      close(archive_fd);

      EXPECT_EQ(outcome, c.outcome);
      EXPECT_EQ(got.out.rfind(c.out_start, 0), 0u) << got.out;
      if (*c.out_start == '\0') {
        EXPECT_EQ(got.out, "");
      }
      EXPECT_EQ(got.err, replaced(replaced(c.err, "{OUT}", out_dir), "{ARC}", archive));
      EXPECT_EQ(run.result, c.status[salvage]);
      EXPECT_EQ(run.counts.failed, c.failed[salvage]);
      EXPECT_EQ(run.counts.recovered, c.outcome == Recovered::ok ? 1 : 0);
      std::vector<std::string> tree = list_tree(out_dir);
      if (c.written) {
        EXPECT_EQ(tree, std::vector<std::string>{c.written});
        EXPECT_EQ(read_file(out_dir + "/" + c.written), "hello\n");
      } else {
        std::erase(tree, "sub");  // the file planted in the way
        EXPECT_EQ(tree, std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
