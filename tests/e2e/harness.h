// End-to-end harness: runs the built quarn_deep_repair in a scratch folder
// with a chosen environment and umask, and compares its output with golden
// lines in which only the timings are loose.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scratch.h"
#include "tools/writer.h"


struct ToolResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

struct ToolEnv {
  std::vector<std::pair<std::string, std::string>> vars;  // added after the cleanup below
  mode_t umask = 022;
  std::string argv0 = "quarn_deep_repair";  // the name the child sees, not the file run
  uint64_t address_space_limit = 0;         // RLIMIT_AS of the child in bytes; 0: none
  uint64_t file_size_limit = 0;             // RLIMIT_FSIZE (ulimit -f) in bytes; 0: none
  bool ignore_sigxfsz = false;              // as after trap '' XFSZ: writes fail with EFBIG
  unsigned timeout_seconds = 0;             // SIGALRM ends a child that hangs; 0: none
  // Called with the child's pid while it runs, before it is waited for.
  std::function<void(pid_t)> while_running;
  const char* binary = QDR_BINARY;          // the program run
};

// Runs the tool with argv[0] = "quarn_deep_repair" and args after it, in cwd.
// The child's environment is ours without POSIXLY_CORRECT, with LC_ALL=C.
ToolResult run_tool(const std::vector<std::string>& args, const std::string& cwd,
                    const ToolEnv& env = {});

// The usage text as the tool prints it.
extern const char* const kUsage;

// Compares text line by line with templates: "{T}" stands for a number with
// three decimals (a timing); everything else, counts included, is literal.
::testing::AssertionResult lines_match(const std::string& text,
                                       const std::vector<std::string>& templates);

// ---- Archives ------------------------------------------------------------------

WriterEntry file_entry(const std::string& path, const std::string& data, uint32_t mode = 0644);
WriterEntry dir_entry(const std::string& path);
// A BCH entry (code 20) with one block one error beyond t: recovered only from L1 on.
WriterEntry needs_l1_entry(const std::string& path);
std::vector<uint8_t> bytes_of(const std::string& s);
// Writes the archive; the test fails when that is not possible.
void make_archive(const std::string& path, const ArchivePlan& plan);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// ---- Output tree ---------------------------------------------------------------

// A regular file that process pid holds open below dir (given absolute), as
// /proc shows it: also a file without a name yet (O_TMPFILE).
struct OpenFile {
  std::string target;  // the link text, e.g. "/tmp/x/out/#1234 (deleted)"
  unsigned mode = 0;   // st_mode & 07777
};
std::vector<OpenFile> open_files_below(pid_t pid, const std::string& dir);

bool exists(const std::string& path);
bool is_dir(const std::string& path);
std::string read_file(const std::string& path);
unsigned mode_bits(const std::string& path);  // st_mode & 07777
// Every path below root, relative to it, sorted; directories end in "/".
std::vector<std::string> list_tree(const std::string& root);

// The RECOVERED line of an L0 success without a BCH layer, and the summary.
std::string plain_recovered(const std::string& path);
std::string summary(int recovered, int l0, int l1, int failed, int dirs);
