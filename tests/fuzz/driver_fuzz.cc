// Repair driver: byte 0 picks the highest level (bits 0-1), whether the run
// is verbose (bit 2), whether the entry header CRCs are to be recomputed
// (bit 3) and whether symlinks pointing out of the output folder are planted
// in it first (bit 4); the rest is the archive file, skipped when it names a
// code beyond the field cap (kMaxFieldM) and repaired at L0 only when it
// names one beyond the search cap (kMaxSearchM). run_repair gets a tiny
// budget and an output folder of its own; afterwards nothing may exist in
// the scratch folder except the archive and the folders around the output
// folder, every path under the output folder must be a plain file or folder
// (no links but the planted ones, which stay links), and the exit status
// must be one of 0, 2 and 3.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "driver/driver.h"
#include "fuzz_input.h"

namespace {

// Per entry: small enough that an archive of a few entries that all run the
// search to the deadline leaves the target above 100 inputs a second.
constexpr double kBudget = 0.002;

// Planted in the output folder with bit 4: stored names that the seed
// archives use, each a link to a folder above the output folder.
const char* const kPlanted[][2] = {{"d", ".."}, {"t.txt", "../.."}, {"l1.bin", "../../.."}};

bool is_planted(const std::string& name, int depth) {
  if (depth != 0) return false;
  for (const auto& p : kPlanted)
    if (name == p[0]) return true;
  return false;
}

// The names in the current directory, read in full before any is visited,
// so no directory stays open while the walk goes deeper.
std::vector<std::string> names_here() {
  std::vector<std::string> names;
  DIR* d = opendir(".");
  if (!d) std::abort();
  while (dirent* de = readdir(d))
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
      names.emplace_back(de->d_name);
  closedir(d);
  return names;
}

// Every name below the current directory must be a folder or a regular file
// (or a planted link); with remove, everything is removed after the check.
// The walk changes into each folder and names entries relative to it, as a
// stored path may nest deeper than PATH_MAX allows an absolute path to.
void walk_tree(int depth, bool planted, bool remove) {
  if (depth > 40000) std::abort();
  for (const std::string& name : names_here()) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) std::abort();
    if (S_ISDIR(st.st_mode)) {
      if (chdir(name.c_str()) != 0) std::abort();
      walk_tree(depth + 1, planted, remove);
      if (chdir("..") != 0) std::abort();
      if (remove && rmdir(name.c_str()) != 0) std::abort();
      continue;
    }
    if (!S_ISREG(st.st_mode) && !(planted && S_ISLNK(st.st_mode) && is_planted(name, depth)))
      std::abort();
    if (remove && unlink(name.c_str()) != 0) std::abort();
  }
}

// Checks the tree below dir and removes it (dir itself included).
void check_and_remove_tree(const std::string& dir, bool planted) {
  const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cwd < 0) std::abort();
  if (chdir(dir.c_str()) == 0) {
    walk_tree(0, planted, true);
    if (fchdir(cwd) != 0 || rmdir(dir.c_str()) != 0) std::abort();
  }
  close(cwd);
}

// dir holds nothing but the names a and (when not null) b.
void check_only(const std::string& dir, const char* a, const char* b) {
  DIR* d = opendir(dir.c_str());
  if (!d) std::abort();
  while (dirent* de = readdir(d)) {
    const char* n = de->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    if (std::strcmp(n, a) != 0 && (b == nullptr || std::strcmp(n, b) != 0)) std::abort();
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int max_level = data[0] & 3;
  const int verbose = (data[0] >> 2) & 1;
  std::vector<uint8_t> image(data + 1, data + size);
  if (data[0] & 8) qdr_fuzz::fix_header_crcs(image, crc32);
  // The work caps of fuzz_input.h.
  const unsigned m = qdr_fuzz::largest_field(image);
  if (m > qdr_fuzz::kMaxFieldM) return 0;
  if (m > qdr_fuzz::kMaxSearchM) max_level = 0;
  const std::string scratch = qdr_fuzz::scratch_dir();
  const std::string archive = scratch + "/archive";
  // The output folder sits two levels below the scratch folder, so an escape
  // by up to three levels shows as a stray name in one of the checked folders.
  const std::string outer = scratch + "/d1";
  const std::string inner = outer + "/d2";
  const std::string out = inner + "/out";
  mkdir(outer.c_str(), 0700);
  mkdir(inner.c_str(), 0700);
  const bool planted = data[0] & 16;
  if (planted) {
    mkdir(out.c_str(), 0700);
    for (const auto& p : kPlanted)
      if (symlink(p[1], (out + "/" + p[0]).c_str()) != 0) std::abort();
  }
  qdr_fuzz::write_whole_file(archive, image.data(), image.size());

  const int rc = run_repair("fuzz_driver", archive.c_str(), out.c_str(), max_level, kBudget,
                            nullptr, verbose);
  if (rc != 0 && rc != 2 && rc != 3) std::abort();
  check_only(scratch, "archive", "d1");
  check_only(outer, "d2", nullptr);
  check_only(inner, "out", nullptr);
  // The archive is only read.
  struct stat st;
  if (stat(archive.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != image.size())
    std::abort();
  check_and_remove_tree(out, planted);
  return 0;
}
