// The inputs of a run with several copies or rescue maps: the copies opened
// beside the archive, every map read and checked before anything is
// written, and per entry the copy set the engine reads its stored bytes from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/messages.h"
#include "driver/driver.h"
#include "inspect/inspect_internal.h"

namespace {

// The whole text of a mapfile; false after the message.
bool read_text(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    print_error("cannot open %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      print_error("cannot read %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
      close(fd);
      return false;
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
    // A map is a few lines per bad area; a huge file is not one.
    if (text.size() > kMaxMapfileBytes) {
      print_error("%s: mapfile larger than %llu bytes\n", quote_name(path).c_str(),
                  static_cast<unsigned long long>(kMaxMapfileBytes));
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Adds one map's not-read ranges to the copy's, keeping them ascending and
// disjoint (several maps of one copy combine).
void merge_into(std::vector<ErasedRange>& into, const std::vector<ErasedRange>& add) {
  std::vector<ErasedRange> all = into;
  all.insert(all.end(), add.begin(), add.end());
  std::sort(all.begin(), all.end(),
            [](const ErasedRange& a, const ErasedRange& b) { return a.begin < b.begin; });
  into.clear();
  for (const ErasedRange& r : all) {
    if (!into.empty() && r.begin <= into.back().end) into.back().end = std::max(into.back().end, r.end);
    else into.push_back(r);
  }
}

int open_copy(const std::string& name, ArchiveInputs& in) {
  const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    print_error("cannot open %s: %s\n", quote_name(name).c_str(), std::strerror(errno));
    return 2;
  }
  struct stat st {};
  const bool known = fstat(fd, &st) == 0;
  FILE* f = known && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    const char* why = known && !S_ISREG(st.st_mode) ? "not a regular file" : std::strerror(errno);
    close(fd);
    print_error("cannot read %s: %s\n", quote_name(name).c_str(), why);
    return 2;
  }
  in.files.push_back(f);
  in.sizes.push_back(static_cast<uint64_t>(st.st_size));
  return 0;
}

}  // namespace

ArchiveInputs::~ArchiveInputs() {
  for (FILE* f : files) std::fclose(f);
}

int open_inputs(const InspectOptions& opt, uint64_t archive_size, ArchiveInputs& in) {
  in.sizes = {archive_size};
  in.maps.assign(1 + opt.copies.size(), {});
  for (const BadMapOption& m : opt.bad_maps) {
    std::string text;
    if (!read_text(m.path, text)) return 2;
    std::vector<ErasedRange> bad;
    MapfileError err;
    if (mapfile_parse(text, bad, err) != 0) {
      print_error("%s: line %d: %s\n", quote_name(m.path).c_str(), err.line, err.message.c_str());
      return 2;
    }
    size_t target = 0;
    for (size_t c = 0; c < opt.copies.size() && !m.copy.empty(); ++c)
      if (opt.copies[c] == m.copy) target = c + 1;
    merge_into(in.maps[target], bad);
  }
  for (const std::string& name : opt.copies)
    if (const int rc = open_copy(name, in); rc != 0) return rc;
  in.active = !opt.copies.empty() || !opt.bad_maps.empty();
  return 0;
}

uint64_t inputs_size(const ArchiveInputs& in) {
  uint64_t size = 0;
  for (uint64_t s : in.sizes) size = std::max(size, s);
  return size;
}

CopySet entry_copies(const ArchiveInputs& in, int archive_fd, uint64_t data_offset,
                     uint64_t stored_size, int only) {
  CopySet set;
  for (size_t c = 0; c < in.sizes.size(); ++c) {
    if (only >= 0 && static_cast<size_t>(only) != c) continue;
    StoredCopy sc;
    sc.fd = c == 0 ? archive_fd : fileno(in.files[c - 1]);
    sc.offset = data_offset;
    sc.size = in.sizes[c] > data_offset ? std::min(stored_size, in.sizes[c] - data_offset) : 0;
    sc.erased = erased_ranges_within(in.maps[c], data_offset, stored_size);
    set.copies.push_back(std::move(sc));
  }
  return set;
}
