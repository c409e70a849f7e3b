// quarn_inspect end to end: the listing of a table of archives in its three
// forms (each JSON line parsed back and compared field by field with its
// --long line and with its row of the default table), the listing options,
// resynchronisation past damaged headers, salvage and partial files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "e2e/harness.h"
#include "driver/driver.h"
#include "inspect/inspect.h"
#include "sanitizers.h"

namespace {

// binary selects the program that is executed and argv0 only the name it is told, so both have to
// change together.
ToolEnv inspect_env() {
  ToolEnv env;
  env.binary = QDR_INSPECT_BINARY;
  env.argv0 = "quarn_inspect";
  return env;
}

// The scratch folder is the working directory of the child, so tests pass bare names such as
// "a.arc" and can expect exactly those names back in messages.
ToolResult inspect(const std::vector<std::string>& args, const ScratchDir& d) {
  return run_tool(args, d.path(), inspect_env());
}

// Blank lines are kept as empty strings. A missing final newline goes unnoticed here; checks that
// care about it use lines_match.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- Parsing the two output forms ------------------------------------------------
//
// Both become a kind and a map of field texts: numbers in decimal, ranges as
// "a-b,c-d" or "none", the path as raw bytes (text: the quoted form as printed).

struct Record {
  // The kind is held apart from the fields, so comparing the sizes of two maps compares field
  // counts alone.
  std::string kind;
  std::map<std::string, std::string> f;
};

Record parse_text(const std::string& line) {
  Record r;
  std::string rest = line;
  // The path is cut off first because it may contain spaces and '=' itself. From "entry
  // verdict=clean path=a b=c" it becomes "a b=c", and only "entry verdict=clean" is split at white
  // space below.
  const size_t path_at = rest.find(" path=");
  if (path_at != std::string::npos) {
    r.f["path"] = rest.substr(path_at + 6);
    rest.resize(path_at);
  }
  std::istringstream in(rest);
  in >> r.kind;
  for (std::string tok; in >> tok;) {
    const size_t eq = tok.find('=');
    // The exception ends the running test as a failure, so a malformed line cannot pass as one
    // with fewer fields.
    if (eq == std::string::npos) throw std::runtime_error("token without '=': " + tok);
    r.f[tok.substr(0, eq)] = tok.substr(eq + 1);
  }
  return r;
}

// The JSON this tool prints, read with nlohmann-json and held strictly to its
// form: one flat object, no key twice, values that are strings, non-negative
// integers or arrays of [begin, end] pairs. The tool writes a byte that is not
// UTF-8 as the escape \udcXX (a lone surrogate, as a surrogate-escape decoder
// reads it), which the library refuses; each such escape is swapped for the
// private-use character U+F7XX before parsing and turned back into byte XX.
std::string unescape_bytes_to_private_use(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash that is the last character is copied as it stands, since it has no second
    // character to pair with.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const std::string esc = s.substr(i, 6);
    if (esc.size() == 6 && esc.compare(0, 4, "\\udc") == 0 &&
        std::isxdigit(static_cast<unsigned char>(esc[4])) &&
        std::isxdigit(static_cast<unsigned char>(esc[5])) && esc[4] >= '8') {
      out.append("\\uf7").append(esc, 4, 2);
      // Together with the loop's own increment this steps over all six characters of the escape.
      i += 5;
    } else {
      out.append(s, i, 2);  // any other escape, \\ included, stays whole
      ++i;
    }
  }
  return out;
}

// Back from U+F780..U+F7FF (UTF-8 ef 9e 80 .. ef 9f bf) to the bytes 80..ff.
std::string private_use_to_bytes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (u(i) == 0xef && i + 2 < s.size() && (u(i + 1) == 0x9e || u(i + 1) == 0x9f)) {
      // Decodes the three UTF-8 bytes. For ef 9f a9 the parts are 0xf000, 0x7c0 and 0x29, together
      // U+F7E9, and taking away 0xf700 leaves byte e9.
      const unsigned cp = 0xf000u | ((u(i + 1) & 0x3fu) << 6) | (u(i + 2) & 0x3fu);
      out += static_cast<char>(cp - 0xf700u);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Turns a JSON value into the text that the --long form prints for it, so that both forms can be
// compared as strings. Negative numbers, fractions, booleans, null and nested objects all end in
// an exception.
std::string json_value_text(const nlohmann::json& v, const std::string& key) {
  if (v.is_string()) return private_use_to_bytes(v.get<std::string>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (!v.is_array()) throw std::runtime_error("JSON: unexpected value of " + key + ": " + v.dump());
  std::string out;
  for (const nlohmann::json& pair : v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
        !pair[1].is_number_unsigned())
      throw std::runtime_error("JSON: " + key + " holds " + pair.dump() + ", not a [begin, end]");
    // The pairs [[0,998],[1497,1600]] become "0-998,1497-1600". An empty array leaves out empty
    // and is returned as "none".
    if (!out.empty()) out += ',';
    out.append(std::to_string(pair[0].get<uint64_t>())).append("-");
    out.append(std::to_string(pair[1].get<uint64_t>()));
  }
  return out.empty() ? "none" : out;
}

Record parse_json_line(const std::string& line) {
  // A byte the private-use characters stand for must not be in the line already.
  if (line.find("\xef\x9e") != std::string::npos || line.find("\xef\x9f") != std::string::npos)
    throw std::runtime_error("JSON: the line holds U+F780..U+F7FF itself: " + line);
  std::set<std::string> keys;
  std::string duplicate;
  // The library keeps a single value for a repeated key without complaint, so repeats can be seen
  // only while parsing. Depth 1 restricts the check to keys of the outermost object. The callback
  // returns true to keep every value, and the duplicate is reported after the parse.
  const nlohmann::json obj = nlohmann::json::parse(
      unescape_bytes_to_private_use(line),
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
            !keys.insert(parsed.get<std::string>()).second)
          duplicate = parsed.get<std::string>();
        return true;
      });
  if (!duplicate.empty()) throw std::runtime_error("JSON: duplicate key " + duplicate);
  if (!obj.is_object()) throw std::runtime_error("JSON: not an object: " + line);
  Record r;
  for (const auto& [key, value] : obj.items()) {
    if (key == "kind") r.kind = json_value_text(value, key);
    else r.f.emplace(key, json_value_text(value, key));
  }
  return r;
}

// The text line's fields from the JSON line's: the mode is octal in text, the
// path is quoted for terminals; every other field must be the same text.
void expect_same_fields(const Record& text, const Record& json) {
  EXPECT_EQ(text.kind, json.kind);
  // Equal sizes, together with every JSON key being found in the text record, mean that the two
  // key sets are the same. Without this check an extra field in the text line would go unnoticed.
  ASSERT_EQ(text.f.size(), json.f.size());
  for (const auto& [key, jv] : json.f) {
    ASSERT_TRUE(text.f.count(key)) << key;
    std::string want = jv;
    if (key == "mode") {
      char buf[16];
      // JSON holds the mode as a decimal number and the text line as at least four octal digits:
      // 493 becomes "0755" and 2537 becomes "4751".
      std::snprintf(buf, sizeof buf, "%04lo", std::stoul(jv));
      want = buf;
    } else if (key == "path") {
      want = quote_name(jv);
    }
    EXPECT_EQ(text.f.at(key), want) << "field " << key;
  }
}

// ---- The table of archives -------------------------------------------------------

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

// The size is also the seed, so two entries of equal length hold equal data unless the test
// replaces it.
WriterEntry bch_entry(const std::string& path, size_t n, uint16_t code = 20) {
  WriterEntry e;
  e.path = path;
  e.data = pattern(n, static_cast<uint32_t>(n));
  e.bch_code = code;
  return e;
}

// A KODR-only entry behind Reed-Solomon level 1 with six damaged symbols in
// its second codeword, two more than its 8 parity symbols can fix; the
// decoder's verdict depends on the error alone.
WriterEntry outer_codeword_beyond_repair() {
  WriterEntry e = bch_entry("rs.bin", 600);
  e.rs_level = 1;
  // Damages stored bytes 300, 303 and so on up to 315. The value i * 37 % 255 + 1 lies between 1
  // and 255 and so is never 0; here it runs 1, 38, 75, 112, 149, 186.
  for (uint64_t i = 0; i < 6; ++i)
    e.stored_damage.push_back({300 + 3 * i, static_cast<uint8_t>(i * 37 % 255 + 1)});
  return e;
}

// One expected output line. Entry: the path (raw bytes) and the verdict.
// Skipped: the reason and the writer's entries where the range starts and
// ends (-1: the end marker, -2: the end of the file).
struct Want {
  std::string kind;
  std::string what;
  int from = 0;
  int to = 0;
};

// Joins path and verdict with a space. The listing test builds the same string from the JSON
// fields and compares the whole, so a path with spaces needs no splitting.
Want entry(const std::string& path, const std::string& verdict) {
  return {"entry", path + " " + verdict, 0, 0};
}
Want skipped(const std::string& reason, int from, int to) { return {"skipped", reason, from, to}; }

struct ListCase {
  const char* name;
  // A function rather than a finished plan, so an archive description is built when its test runs
  // and not while the static table is set up.
  std::function<ArchivePlan()> plan;
  int status;
  std::vector<Want> lines;  // before the summary line
  // The listing test collects every JSON field under such a key and looks these up at the end. The
  // path part is the raw one, not the quoted form.
  std::map<std::string, std::string> checks;  // "path:field" -> value
};

// Many tests rely on this layout: entries 0 and 2 are small files of 11 bytes each and entry 1 has
// a BCH layer over 1200 bytes. Changing names or lengths also changes the cut sizes and offsets
// worked out from them.
ArchivePlan three_files(ArchiveFormat format = ArchiveFormat::qurn) {
  ArchivePlan s;
  s.format = format;
  s.entries = {file_entry("one.txt", "first file\n"), bch_entry("two.bin", 1200),
               file_entry("three.txt", "third file\n")};
  return s;
}

// Byte 10 of an entry header is inside file_size, so only the CRC-32 tells.
ArchivePlan header_damaged(int index, ArchiveFormat format = ArchiveFormat::qurn) {
  ArchivePlan s = three_files(format);
  s.entries[static_cast<size_t>(index)].header_damage.push_back({10, 0x40});
  return s;
}

const ListCase kListCases[] = {
    {"Clean",
     [] {
       ArchivePlan s;
       s.entries = {dir_entry("docs"), file_entry("docs/a.txt", "hello\n"),
                    bch_entry("docs/b.bin", 3000)};
       // Six blocks of 499 bytes hold 2994. The 3000 pseudo-random bytes hardly shrink under
       // compression, so they need the seventh block that the check expects.
       s.entries[2].compression = 6;
       return s;
     },
     0,
     {entry("docs", "clean"), entry("docs/a.txt", "clean"), entry("docs/b.bin", "clean")},
     {{"docs/b.bin:crc16", "ok"}, {"docs/b.bin:sha256", "ok"}, {"docs/b.bin:bch_blocks", "7"},
      {"docs/b.bin:bch_m", "12"}, {"docs/b.bin:bch_t", "8"}, {"docs:type", "dir"}}},
    {"DamageThatL0Repairs",
     [] {
       ArchivePlan s;
       s.format = ArchiveFormat::kodr;
       WriterEntry bch = bch_entry("flipped.bin", 1500);
       // Two errors in block 0 and one in block 2 stay well within the 8 that a block can correct.
       // Their sum is the expected bch_corrected of 3.
       bch.bch_flips = {{0, 5}, {0, 900}, {2, 17}};
       WriterEntry rs = bch_entry("outer.bin", 1500);
       rs.rs_level = 2;
       // One damaged stored byte near the start and one far behind it give the two corrected
       // symbols and no failed codeword expected below.
       rs.stored_damage = {{3, 0xff}, {700, 0x01}};
       s.entries = {bch, rs};
       return s;
     },
     0,
     {entry("flipped.bin", "repaired-at-L0"), entry("outer.bin", "repaired-at-L0")},
     {{"flipped.bin:bch_corrected", "3"}, {"outer.bin:rs_symbols", "2"},
      {"outer.bin:rs_corrected", "2"}, {"outer.bin:rs_failed", "0"},
      {"outer.bin:rs_codewords", "7"}, {"flipped.bin:failed_ranges", "none"}}},
    {"BlockBeyondL0",
     [] {
       ArchivePlan s;
       WriterEntry e = needs_l1_entry("hard.bin");
       WriterEntry two = bch_entry("two-blocks.bin", 1200);
       // Nine errors each in blocks 1 and 2, one more than t. Block 1 covers bytes 499-998 and
       // block 2 the rest up to 1200; the two ranges touch, so the listing is expected to join
       // them as 499-1200.
       for (uint64_t bit : {1u, 50u, 99u, 140u, 200u, 260u, 333u, 400u, 470u})
         two.bch_flips.push_back({1, bit});
       for (uint64_t bit : {2u, 51u, 98u, 141u, 201u, 261u, 334u, 401u, 471u})
         two.bch_flips.push_back({2, bit});
       // Each of three blocks one error beyond t: L1 corrects any one of
       // them, but no level of the repair tool replaces three at once.
       WriterEntry three = bch_entry("three-blocks.bin", 1600);
       // Blocks 0 and 1 touch and give 0-998. Block 2 stays intact, so block 3 starts a range of
       // its own at 3 * 499 = 1497. Adding b shifts the bit pattern a little from block to block.
       for (uint64_t b : {0u, 1u, 3u})
         for (uint64_t bit : {1u, 50u, 99u, 140u, 200u, 260u, 333u, 400u, 470u})
           three.bch_flips.push_back({b, bit + b});
       s.entries = {e, two, three};
       return s;
     },
     3,
     {entry("hard.bin", "needs-soft-repair"), entry("two-blocks.bin", "needs-soft-repair"),
      entry("three-blocks.bin", "needs-L4")},
     {{"hard.bin:failed_ranges", "0-100"}, {"hard.bin:blocks_failed", "1"},
      {"hard.bin:crc16", "unchecked"}, {"two-blocks.bin:failed_ranges", "499-1200"},
      {"two-blocks.bin:blocks_failed", "2"}, {"three-blocks.bin:blocks_failed", "3"},
      {"three-blocks.bin:failed_ranges", "0-998,1497-1600"}}},
    {"NoBchLayerAndBadCrcIsUnreadable",
     [] {
       ArchivePlan s;
       s.entries = {file_entry("plain.txt", "plain bytes\n")};
       // No correcting layer is set on this entry, so one changed byte cannot be put right. The
       // CRC-16 mismatch settles the verdict, and the SHA-256 is expected to stay unchecked.
       s.entries[0].stored_damage = {{0, 0x20}};
       return s;
     },
     3,
     {entry("plain.txt", "unreadable")},
     {{"plain.txt:crc16", "mismatch"}, {"plain.txt:sha256", "unchecked"}}},
    {"OuterCodewordBeyondRepairIsUnreadable",
     [] {
       ArchivePlan s;
       s.format = ArchiveFormat::kodr;
       s.entries = {outer_codeword_beyond_repair()};
       return s;
     },
     3,
     {entry("rs.bin", "unreadable")},
     {{"rs.bin:rs_failed", "1"}, {"rs.bin:rs_codewords", "3"}}},
    {"DamagedHeaderInTheMiddle", [] { return header_damaged(1); }, 3,
     {entry("one.txt", "clean"), skipped("header", 1, 2), entry("three.txt", "clean")},
     {}},
    {"DamagedKodrHeaderInTheMiddle", [] { return header_damaged(1, ArchiveFormat::kodr); }, 3,
     {entry("one.txt", "clean"), skipped("header", 1, 2), entry("three.txt", "clean")},
     {}},
    {"DamagedFirstHeader", [] { return header_damaged(0); }, 3,
     {skipped("header", 0, 1), entry("two.bin", "clean"), entry("three.txt", "clean")},
     {}},
    {"DamagedHeaderAtTheEnd", [] { return header_damaged(2); }, 3,
     {entry("one.txt", "clean"), entry("two.bin", "clean"), skipped("header", 2, -1)},
     {}},
    {"TruncatedArchive",
     [] {
       ArchivePlan s = three_files();
       // Takes the 2 bytes of the end marker and 4 of the 11 stored bytes of three.txt. Its header
       // is whole, so the entry gets a line of its own, followed by a skipped range from that
       // header to the end of the file.
       s.cut_bytes = 6;
       return s;
     },
     3,
     {entry("one.txt", "clean"), entry("two.bin", "clean"), entry("three.txt", "unreadable"),
      skipped("truncated", 2, -2)},
     {}},
    {"CutInsideAHeader",
     [] {
       ArchivePlan s = three_files();
       // Here the last header itself is incomplete, so no entry line is expected for three.txt,
       // only the range that starts where its header did.
       s.cut_bytes = 2 + 11 + 9 + 40;  // end marker, data, path, half the header
       return s;
     },
     3,
     {entry("one.txt", "clean"), entry("two.bin", "clean"), skipped("truncated", 2, -2)},
     {}},
    {"MissingEndMarker",
     [] {
       ArchivePlan s = three_files();
       // No entry is lost, so the expected range is empty: it begins and ends at the file size. It
       // still turns the status into 3.
       s.end_marker = false;
       return s;
     },
     3,
     {entry("one.txt", "clean"), entry("two.bin", "clean"), entry("three.txt", "clean"),
      skipped("truncated", -2, -2)},
     {}},
    // The repair tool fails such an entry with "size mismatch": not clean.
    {"FileSizeDisagreeingWithTheDataIsUnreadable",
     [] {
       ArchivePlan s;
       WriterEntry wrong = file_entry("s.txt", "hello");
       // The header claims 99 bytes while the data has 5. The entry after it must still be found
       // and listed as clean.
       wrong.file_size_field = 99;
       s.entries = {wrong, file_entry("ok.txt", "fine\n")};
       return s;
     },
     3, {entry("s.txt", "unreadable"), entry("ok.txt", "clean")}, {}},
    {"ControlBytesAndNonUtf8InPaths",
     [] {
       ArchivePlan s;
       // Covers control characters, a lone Latin-1 byte, valid UTF-8, and the control code 9b both
       // as UTF-8 and as a raw byte. The literals are split before "31m" because a hex escape
       // would otherwise take in the digits 3 and 1.
       s.entries = {file_entry("tab\there\nnew\033[31mline", "x"),
                    file_entry("caf\xe9/back\\slash \xc3\xa9t\xc3\xa9", "y"),
                    file_entry("csi\xc2\x9b" "31m\x9b", "z")};
       return s;
     },
     0,
     {entry("tab\there\nnew\033[31mline", "clean"),
      entry("caf\xe9/back\\slash \xc3\xa9t\xc3\xa9", "clean"),
      entry("csi\xc2\x9b" "31m\x9b", "clean")},
     {}},
};

class InspectListing : public ::testing::TestWithParam<ListCase> {};

// The offset a Want refers to: an entry's header, the end marker or the end.
uint64_t offset_of(int index, const std::vector<WrittenEntry>& written, uint64_t size) {
  // The end marker is the last two bytes, so this holds only for an archive that was neither cut
  // nor extended. Other indexes go through at(), which throws when there is no such entry.
  if (index == -1) return size - 2;
  if (index == -2) return size;
  return written.at(static_cast<size_t>(index)).header_offset;
}

// A row of the default table as the fields it shows; the header row and the
// summary sentence are checked by the caller.
Record parse_row(const std::string& row) {
  Record r;
  std::istringstream in(row);
  // The first five columns never contain spaces and can be read as words. The path may contain
  // them, so it is taken by position instead.
  std::string verdict, type, size, code, failed;
  in >> verdict >> type >> size >> code >> failed;
  r.kind = verdict == "skipped" ? "skipped" : "entry";
  r.f = {{"verdict", verdict}, {"type", type}, {"size", size}, {"code", code}, {"failed", failed}};
  // Columns of 17, 4, 12, 4 and 9 characters, one space apart, then two.
  constexpr size_t kPathColumn = 17 + 1 + 4 + 1 + 12 + 1 + 4 + 1 + 9 + 2;
  // A row that ends before this column gets no "last" field, and the lookup with at() in
  // expect_row_of then throws.
  if (row.size() > kPathColumn) r.f["last"] = row.substr(kPathColumn);
  return r;
}

// The table row's fields from the JSON line's.
void expect_row_of(const Record& row, const Record& json) {
  EXPECT_EQ(row.kind, json.kind);
  // For a skipped range just the byte count and the bracketed text carry information, so the other
  // columns are not compared.
  if (json.kind == "skipped") {
    EXPECT_EQ(row.f.at("size"), json.f.at("bytes"));
    EXPECT_EQ(row.f.at("last"), "[bytes " + json.f.at("offset") + "-" + json.f.at("end") + ": " +
                                    json.f.at("reason") + "]");
    return;
  }
  EXPECT_EQ(row.f.at("verdict"), json.f.at("verdict"));
  EXPECT_EQ(row.f.at("type"), json.f.at("type"));
  EXPECT_EQ(row.f.at("size"), json.f.at("file_size"));
  const bool bch = json.f.at("bch_code") != "0";
  // An entry without a BCH layer shows "-" under both code and failed. With one, the failed column
  // is failed blocks over all blocks, such as "1/1" for a single block that did not decode.
  EXPECT_EQ(row.f.at("code"), bch ? json.f.at("bch_code") : "-");
  EXPECT_EQ(row.f.at("failed"),
            bch ? json.f.at("blocks_failed") + "/" + json.f.at("bch_blocks") : "-");
  EXPECT_EQ(row.f.at("last"), quote_name(json.f.at("path")));
}

// The table's last line from the JSON summary: the totals, then each
// verdict count that is not 0, then the skipped ranges.
std::string summary_sentence(const Record& j) {
  const auto n = [&](const char* k) { return std::stoull(j.f.at(k)); };
  const auto counted = [](uint64_t v, const char* one, const char* many) {
    return std::to_string(v) + " " + (v == 1 ? one : many);
  };
  std::string s = counted(n("entries"), "entry", "entries") + " (" +
                  counted(n("files"), "file", "files") + ", " +
                  counted(n("directories"), "directory", "directories") + ")";
  // The first verdict printed follows a colon and later ones a comma. When every verdict count is
  // 0, neither appears.
  const char* sep = ": ";
  for (const auto& [key, words] :
       std::vector<std::pair<const char*, const char*>>{
           {"clean", "clean"},
           {"repaired_at_l0", "repaired-at-L0"},
           {"needs_soft_repair", "needs-soft-repair"},
           {"needs_l4", "needs-L4 (only quarn_inspect --salvage -l 4 can help)"},
           {"unreadable", "unreadable"}}) {
    if (n(key) == 0) continue;
    s += sep + std::to_string(n(key)) + " " + words;
    sep = ", ";
  }
  if (n("skipped_ranges") > 0)
    s += "; " + counted(n("skipped_ranges"), "skipped range", "skipped ranges") + " (" +
         counted(n("skipped_bytes"), "byte", "bytes") + ")";
  return s;
}

constexpr const char* kTableHeader =
    "verdict           type         size code    failed  path";

// Lists one archive in all four forms and uses the JSON lines as the common reference: the table
// rows, the summary sentence and the --long lines are each checked against them. The JSON itself
// is then checked against the case's expected lines, so agreement between the forms is not taken
// as correctness.
TEST_P(InspectListing, TextAndJsonAgreeAndShowTheDamage) {
  const ListCase& c = GetParam();
  ScratchDir d;
  const ArchivePlan plan = c.plan();
  std::vector<WrittenEntry> written;
  // Returns the archive bytes and also fills in where each entry landed, which is the source of
  // the expected offsets of skipped ranges.
  const std::vector<uint8_t> bytes = write_archive(plan, &written);
  write_bytes(d / "a.arc", bytes);

  const ToolResult text = inspect({"--long", "a.arc"}, d);
  const ToolResult json = inspect({"--json", "a.arc"}, d);
  const ToolResult table = inspect({"a.arc"}, d);
  const ToolResult quiet = inspect({"-q", "a.arc"}, d);
  // The exit status reports the state of the archive, so it must not depend on the output form.
  // Damage belongs in the listing and leaves standard error empty.
  for (const ToolResult* r : {&text, &json, &table, &quiet}) {
    EXPECT_EQ(r->status, c.status) << r->err;
    EXPECT_EQ(r->err, "");
  }
  EXPECT_EQ(quiet.out, "");
  const auto tl = lines_of(text.out), jl = lines_of(json.out), rows = lines_of(table.out);
  // One line per expected item plus the summary. These size checks are fatal because the loops
  // below index all three vectors together.
  ASSERT_EQ(tl.size(), c.lines.size() + 1) << text.out;
  ASSERT_EQ(jl.size(), tl.size()) << json.out;
  ASSERT_EQ(rows.size(), tl.size() + 1) << table.out;  // and the header row
  EXPECT_EQ(rows[0], kTableHeader);
  // Stops before the last JSON line, which is the summary and has no row of this form. The rows
  // are one ahead because of the header row.
  for (size_t i = 0; i + 1 < jl.size(); ++i) {
    SCOPED_TRACE(rows[i + 1]);
    expect_row_of(parse_row(rows[i + 1]), parse_json_line(jl[i]));
  }
  EXPECT_EQ(rows.back(), summary_sentence(parse_json_line(jl.back())));

  std::map<std::string, std::string> seen;  // "path:field" -> JSON value
  uint64_t skipped_bytes = 0;
  for (size_t i = 0; i < tl.size(); ++i) {
    SCOPED_TRACE(tl[i]);
    const Record t = parse_text(tl[i]);
    const Record j = parse_json_line(jl[i]);
    expect_same_fields(t, j);
    // The line after the expected ones is the summary. By then skipped_bytes holds the sum of the
    // expected ranges, computed from the writer's offsets and not from the tool's own output.
    if (i == c.lines.size()) {
      EXPECT_EQ(j.kind, "summary");
      EXPECT_EQ(j.f.at("skipped_bytes"), std::to_string(skipped_bytes));
      continue;
    }
    const Want& w = c.lines[i];
    ASSERT_EQ(j.kind, w.kind);
    if (w.kind == "entry") {
      EXPECT_EQ(j.f.at("path") + " " + j.f.at("verdict"), w.what);
      for (const auto& [k, v] : j.f) seen[j.f.at("path") + ":" + k] = v;
    } else {
      const uint64_t from = offset_of(w.from, written, bytes.size());
      const uint64_t to = offset_of(w.to, written, bytes.size());
      EXPECT_EQ(j.f.at("reason"), w.what);
      EXPECT_EQ(j.f.at("offset"), std::to_string(from));
      EXPECT_EQ(j.f.at("end"), std::to_string(to));
      skipped_bytes += to - from;
    }
  }
  // A field that was never printed reads as empty here and fails the comparison, since every
  // expected value has text.
  for (const auto& [key, value] : c.checks) EXPECT_EQ(seen[key], value) << key;
}

// The case name becomes part of the test name, so it must be unique within the table and consist
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Archives, InspectListing, ::testing::ValuesIn(kListCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(InspectListing, EntryLineCarriesTheHeaderFields) {
  ScratchDir d;
  ArchivePlan s;
  s.format = ArchiveFormat::kodr;
  WriterEntry e = bch_entry("x.bin", 2000, 4);
  e.rs_level = 3;
  e.mode = 04751;
  e.compression = 9;
  // Equal bytes compress well, so the stored payload is far from 2000 bytes. That is why the
  // stored size and block count below come from the writer's record.
  e.data = std::vector<uint8_t>(2000, 'a');
  s.entries = {e};
  std::vector<WrittenEntry> w;
  write_bytes(d / "a.kodr", write_archive(s, &w));
  const ToolResult r = inspect({"--long", "a.kodr"}, d);
  ASSERT_EQ(r.status, 0) << r.err;
  const Record t = parse_text(lines_of(r.out).at(0));
  EXPECT_EQ(t.f.at("mode"), "4751");
  // The first entry header follows directly on the file header, which takes up 16 bytes in this
  // format.
  EXPECT_EQ(t.f.at("offset"), "16");
  EXPECT_EQ(t.f.at("file_size"), "2000");
  EXPECT_EQ(t.f.at("stored_size"), std::to_string(w[0].stored_size));
  EXPECT_EQ(t.f.at("compression"), "9");
  EXPECT_EQ(t.f.at("rs_level"), "3");
  EXPECT_EQ(t.f.at("bch_code"), "4");
  // Division rounded up: a payload of 29 bytes gives 57 / 29 = 1 block, and 30 bytes give 58 / 29
  // = 2.
  const uint64_t blocks = (w[0].payload_size + 28) / 29;  // code 4: 29 data bytes per block
  EXPECT_EQ(t.f.at("bch_blocks"), std::to_string(blocks));
}

// ---- Listing options --------------------------------------------------------------

// A clean archive and one with an entry beyond L0 between two clean ones.
void make_two_archives(const ScratchDir& d) {
  make_archive(d / "clean.arc", three_files());
  ArchivePlan damaged = three_files();
  // Replaces the middle entry, so a filter has to drop a clean neighbour on either side of the
  // damaged one.
  damaged.entries[1] = needs_l1_entry("hard.bin");
  make_archive(d / "damaged.arc", damaged);
}

TEST(InspectOptions, DamagedOnlyListsWhatIsNotCleanAndStillCountsEverything) {
  ScratchDir d;
  make_two_archives(d);
  const ToolResult all = inspect({"--json", "damaged.arc"}, d);
  for (const char* form : {"--long", "--json"}) {
    SCOPED_TRACE(form);
    const ToolResult r = inspect({form, "--damaged-only", "damaged.arc"}, d);
    EXPECT_EQ(r.status, 3);
    const auto lines = lines_of(r.out);
    // The entry beyond L0 and the summary. The summary is then compared with that of the
    // unfiltered run, which shows that the filter hides lines without changing the totals.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_NE(lines[0].find("hard.bin"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], lines_of(inspect({form, "damaged.arc"}, d).out).back());
  }
  const auto rows = lines_of(inspect({"--damaged-only", "damaged.arc"}, d).out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], kTableHeader);
  EXPECT_EQ(parse_row(rows[1]).f.at("verdict"), "needs-soft-repair");
  EXPECT_EQ(rows[2], summary_sentence(parse_json_line(lines_of(all.out).back())));
  // Nothing damaged: the header row and the summary alone, status 0.
  const ToolResult clean = inspect({"--damaged-only", "clean.arc"}, d);
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(lines_of(clean.out).size(), 2u) << clean.out;
}

TEST(InspectOptions, SeveralArchivesAreHeadedByNameAndTheHighestStatusWins) {
  ScratchDir d;
  make_two_archives(d);
  // The same archives appear in different orders, so a status taken from the first or last archive
  // alone would fail. A missing file gives 2, a damaged archive 3, and a missing file in the
  // middle must not stop the run. Each list needs at least two names because the trace prints the
  // first two.
  struct Case {
    std::vector<std::string> archives;
    int status;
  } cases[] = {
      {{"clean.arc", "clean.arc"}, 0},
      {{"clean.arc", "damaged.arc"}, 3},
      {{"damaged.arc", "clean.arc"}, 3},
      {{"damaged.arc", "missing.arc", "clean.arc"}, 3},
      {{"missing.arc", "clean.arc"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archives[0] + " " + c.archives[1]);
    const ToolResult r = inspect(c.archives, d);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Each archive's own listing, in order, headed by its name; a blank
    // line between two listings.
    std::string want;
    // For missing.arc a run on its own prints nothing to standard output, so its part of the
    // expected text is the heading alone.
    for (const std::string& a : c.archives) {
      if (!want.empty()) want += "\n";
      want += a + ":\n" + inspect({a}, d).out;
    }
    EXPECT_EQ(r.out, want);
    // The missing file has to be named on standard error exactly when it is among the arguments.
    EXPECT_EQ(r.err.find("missing.arc") != std::string::npos,
              std::count(c.archives.begin(), c.archives.end(), "missing.arc") > 0);
    // Repeats the run with -q in front of the same names: silence must not change the combined
    // status.
    EXPECT_EQ(inspect(c.archives, d).status, inspect([&] {
      std::vector<std::string> q{"-q"};
      q.insert(q.end(), c.archives.begin(), c.archives.end());
      return q;
    }(), d).status);
  }
  // JSON Lines stay one object per line: the name is an object of its own.
  const ToolResult json = inspect({"--json", "clean.arc", "damaged.arc"}, d);
  const auto lines = lines_of(json.out);
  // Two name objects, and for each archive three entries and a summary. The second name therefore
  // stands at index 1 + 4 = 5.
  ASSERT_EQ(lines.size(), 2u + 2 * 4);
  EXPECT_EQ(lines[0], R"({"kind":"archive","path":"clean.arc"})");
  EXPECT_EQ(lines[5], R"({"kind":"archive","path":"damaged.arc"})");
  for (const std::string& l : lines) EXPECT_NO_THROW(parse_json_line(l)) << l;
}

TEST(InspectOptions, VersionOfBothCompanionCommands) {
  ScratchDir d;
  const ToolResult inspect_version = inspect({"--version"}, d);
  ToolEnv write_env;
  write_env.binary = QDR_WRITE_BINARY;
  write_env.argv0 = "quarn_write";
  const ToolResult write_version = run_tool({"--version"}, d.path(), write_env);
  for (const auto& [r, name] : {std::pair{&inspect_version, "quarn_inspect "},
                                std::pair{&write_version, "quarn_write "}}) {
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->out, std::string(name) + QDR_VERSION + "\n");
  }
}

// ---- Refusals ---------------------------------------------------------------------

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  // Compared as a prefix, so a case can leave out the rest of a message, such as a system error
  // text or the remainder of the usage.
  const char* err_start;
};

const RefusedCase kRefused[] = {
    {"NoOperand", {}, 1, "Usage: quarn_inspect"},
    {"KeepPartialAlone", {"--keep-partial", "a.arc"}, 1,
     "quarn_inspect: --keep-partial needs --salvage\n"},
    {"JsonWithSalvage", {"--json", "--salvage", "out", "a.arc"}, 1,
     "quarn_inspect: --json lists only"},
    // Level 4 (the assembly across failed blocks) is quarn_inspect's own; 5 is no level.
    {"BadLevel", {"--salvage", "out", "-l", "5", "a.arc"}, 1, "quarn_inspect: level must be 0..4"},
    {"LevelWithoutSalvage", {"-l", "2", "a.arc"}, 1, "quarn_inspect: -l needs --salvage\n"},
    {"LongWithSalvage", {"--long", "--salvage", "out", "a.arc"}, 1,
     "quarn_inspect: --long lists only"},
    {"QuietWithSalvage", {"-q", "--salvage", "out", "a.arc"}, 1, "quarn_inspect: -q lists only"},
    {"DamagedOnlyWithSalvage", {"--damaged-only", "--salvage", "out", "a.arc"}, 1,
     "quarn_inspect: --damaged-only lists only"},
    {"QuietAndJson", {"-q", "--json", "a.arc"}, 1,
     "quarn_inspect: --long, --json and -q exclude each other\n"},
    {"SalvageOfTwoArchives", {"--salvage", "out", "a.arc", "a.arc"}, 1,
     "quarn_inspect: --salvage takes one archive\n"},
    {"BadBudget", {"--salvage", "out", "--time-budget", "0", "a.arc"}, 1,
     "quarn_inspect: --time-budget must be > 0"},
    {"BadFormat", {"--format", "zip", "a.arc"}, 1, "quarn_inspect: --format must be qurn or kodr"},
    {"MissingArchive", {"missing.arc"}, 2, "quarn_inspect: cannot open missing.arc: "},
    {"NotAnArchive", {"junk.arc"}, 3,
     "quarn_inspect: junk.arc is not an QURN or KODR archive (--format qurn|kodr reads it as "
     "one)\n"},
    {"TooShort", {"short.arc"}, 3, "quarn_inspect: short.arc is too short to be an archive\n"},
    {"MagicWithoutFileHeader", {"magic.arc"}, 3,
     "quarn_inspect: magic.arc is too short to be an archive\n"},
    {"OldVersion", {"v4.arc"}, 3,
     "quarn_inspect: v4.arc is an archive of a version this tool cannot read (--format "
     "qurn|kodr reads it as one)\n"},
    {"Fifo", {"fifo.arc"}, 2, "quarn_inspect: cannot read fifo.arc: not a regular file\n"},
};

class InspectRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(InspectRefused, ExitsWithItsStatus) {
  const RefusedCase& c = GetParam();
  ScratchDir d;
  write_bytes(d / "junk.arc", bytes_of("JUNKJUNKJUNKJUNK\0\0"));
  write_bytes(d / "short.arc", bytes_of("QU"));
  write_bytes(d / "magic.arc", bytes_of("QURN\5\0\0\0\0\0"));
  ArchivePlan v4 = three_files();
  // Apart from its version number this archive is like a.arc, so the version alone must cause the
  // refusal.
  v4.version = 4;
  make_archive(d / "v4.arc", v4);
  // Opening a FIFO for reading normally waits for a writer, and nothing here ever writes to it. No
  // timeout is set either, so a tool that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((d / "fifo.arc").c_str(), 0644), 0);
  make_archive(d / "a.arc", three_files());
  const ToolResult r = inspect(c.args, d);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  // A refused command must not leave an empty salvage folder behind, so the checks have to come
  // before it is created.
  EXPECT_FALSE(exists(d / "out"));
}

INSTANTIATE_TEST_SUITE_P(Cases, InspectRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(InspectRefused, HelpGoesToStandardOutput) {
  ScratchDir d;
  const ToolResult r = inspect({"--help"}, d);
  // Asking for help succeeds and prints to standard output, whereas a missing operand prints the
  // usage to standard error with status 1.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: quarn_inspect [--long | --json | -q] [--damaged-only] [--format "
                        "qurn|kodr]\n           archive...\n",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.err, "");
}

// ---- Salvage ------------------------------------------------------------------------

std::string text_of(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(InspectSalvage, EntriesAroundADamagedHeaderAreRecovered) {
  for (int damaged : {1, 2}) {
    SCOPED_TRACE(damaged);
    ScratchDir d;
    const ArchivePlan plan = header_damaged(damaged);
    std::vector<WrittenEntry> w;
    const std::vector<uint8_t> bytes = write_archive(plan, &w);
    write_bytes(d / "a.qurn", bytes);
    const ToolResult r = inspect({"--salvage", "out", "a.qurn"}, d);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "");
    const uint64_t from = w[static_cast<size_t>(damaged)].header_offset;
    // The skipped range ends where reading can resume: at the header of entry 2 when entry 1 is
    // damaged, or at the two-byte end marker when the last entry is.
    const uint64_t to = damaged == 1 ? w[2].header_offset : bytes.size() - 2;
    const std::string skip = "skipped offset=" + std::to_string(from) + " end=" +
                             std::to_string(to) + " bytes=" + std::to_string(to - from) +
                             " reason=header";
    // Recovered entries and skipped ranges are expected in archive order, so the skipped line goes
    // between or after the files depending on which header is damaged.
    std::vector<std::string> want = {plain_recovered("one.txt")};
    if (damaged == 1) {
      want.push_back(skip);
      want.push_back(plain_recovered("three.txt"));
    } else {
      // two.bin has a BCH layer but no errors in it, so its line is the same as that of a plain
      // file, with bch-corrected 0.
      want.push_back(plain_recovered("two.bin"));
      want.push_back(skip);
    }
    want.push_back(summary(2, 2, 0, 1, 0));  // the entry behind the damaged header is lost
    EXPECT_TRUE(lines_match(r.out, want));
    std::vector<std::string> tree = {"one.txt", damaged == 1 ? "three.txt" : "two.bin"};
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(list_tree(d / "out"), tree);
    EXPECT_EQ(read_file(d / "out/one.txt"), "first file\n");
    if (damaged == 1) EXPECT_EQ(read_file(d / "out/three.txt"), "third file\n");
    else EXPECT_EQ(read_file(d / "out/two.bin"), text_of(plan.entries[1].data));
  }
}

TEST(InspectSalvage, LevelsAndBudgetAreTheRepairToolsOwn) {
  ScratchDir d;
  ArchivePlan s;
  s.entries = {dir_entry("sub"), needs_l1_entry("sub/hard.bin")};
  s.entries[1].mode = 0640;
  make_archive(d / "a.qurn", s);

  const ToolResult l0 = inspect({"--salvage", "out0", "-l", "0", "-v", "a.qurn"}, d);
  EXPECT_EQ(l0.status, 3);
  // At level 0 the single block fails and leaves no candidate. The higher levels are expected with
  // a literal 0.000s and no trials, which shows that the level limit kept them from running.
  EXPECT_TRUE(lines_match(l0.out, {
      "sub/hard.bin: FAILED (stage nocand) after {T}s, cands 0 crc-rejects 0 sha-rejects 0",
      "  L0: {T}s trials 0 split 0 codewords 0", "  L1: 0.000s trials 0 split 0 codewords 0",
      "  L2: 0.000s trials 0 split 0 codewords 0", "  L3: 0.000s trials 0 split 0 codewords 0",
      "  blocks 1/1 failed", summary(0, 0, 0, 1, 1)}));
  // The stored folder is still created, but the failed file leaves nothing under its name.
  EXPECT_EQ(list_tree(d / "out0"), std::vector<std::string>{"sub/"});

  const ToolResult full = inspect({"--salvage", "out", "--time-budget", "30", "a.qurn"}, d);
  EXPECT_EQ(full.status, 0) << full.err;
  const auto lines = lines_of(full.out);
  // Without -v there is one line for the file and one for the summary; the folder is counted but
  // gets no line.
  ASSERT_EQ(lines.size(), 2u) << full.out;
  EXPECT_EQ(lines[0].rfind("sub/hard.bin: RECOVERED at L1 in ", 0), 0u);
  EXPECT_EQ(read_file(d / "out/sub/hard.bin"), text_of(s.entries[1].data));
  // 0640 has no bits in common with the harness umask 022, so the stored mode is expected whole.
  EXPECT_EQ(mode_bits(d / "out/sub/hard.bin"), 0640u);
}

TEST(InspectSalvage, KeepPartialWritesTheL0ResultBesideTheName) {
  ScratchDir d;
  ArchivePlan s;
  WriterEntry hard = needs_l1_entry("hard.bin");
  WriterEntry packed = needs_l1_entry("packed.bin");
  packed.data = std::vector<uint8_t>(400, 'z');
  packed.compression = 9;  // compressed: the L0 result is not the file, no partial
  packed.bch_flips.clear();
  // The compressed block is much shorter than 100 bytes, so the original positions up to 870 no
  // longer suit it. Nine positions below 100 keep the error one beyond t.
  for (uint64_t bit : {3u, 17u, 30u, 44u, 58u, 63u, 71u, 80u, 99u}) packed.bch_flips.push_back({0, bit});
  s.entries = {hard, packed};
  make_archive(d / "a.qurn", s);

  const ToolResult r = inspect({"--salvage", "out", "--keep-partial", "-l", "0", "a.qurn"}, d);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(list_tree(d / "out"),
            (std::vector<std::string>{"hard.bin.partial", "hard.bin.partial.ranges"}));
  // The failed block as stored: the data with the flips that fell into its
  // data bytes (all but bit 870, a parity bit).
  std::vector<uint8_t> want = hard.data;
  // Bits are counted from the most significant end of each byte: bit 77 is in byte 9 with 77 % 8 =
  // 5, so the mask is 0x80 >> 5 = 0x04. The 100 data bytes end at bit 800.
  for (const BchBitFlip& f : hard.bch_flips)
    if (f.bit < 800) want[f.bit / 8] ^= static_cast<uint8_t>(0x80u >> (f.bit % 8));
  EXPECT_EQ(read_file(d / "out/hard.bin.partial"), text_of(want));
  // Ranges include the start and exclude the end, so 0-100 is the whole file of 100 bytes.
  EXPECT_EQ(read_file(d / "out/hard.bin.partial.ranges"), "0-100\n");
}

TEST(InspectSalvage, PartialKeepsTheBlocksThatDecoded) {
  ScratchDir d;
  ArchivePlan s;
  WriterEntry e = bch_entry("big.bin", 1200);  // blocks of 499: 0-499, 499-998, 998-1200
  for (uint64_t bit : {1u, 50u, 99u, 140u, 200u, 260u, 333u, 400u, 470u})
    e.bch_flips.push_back({1, bit});
  e.bch_flips.push_back({0, 7});  // within t: corrected
  s.entries = {e};
  make_archive(d / "a.qurn", s);
  const ToolResult r = inspect({"--salvage", "out", "--keep-partial", "-l", "0", "a.qurn"}, d);
  EXPECT_EQ(r.status, 3);
  const std::string partial = read_file(d / "out/big.bin.partial");
  // The partial has the full length, with unverified bytes left in place, so offsets in it are the
  // same as in the real file. The fatal check also protects the substr calls below from starting
  // past the end.
  ASSERT_EQ(partial.size(), 1200u);
  const std::string data = text_of(e.data);
  EXPECT_EQ(partial.substr(0, 499), data.substr(0, 499));
  EXPECT_EQ(partial.substr(998), data.substr(998));
  // The nine flips all fall into data bytes of block 1, so the block as stored has to differ from
  // the original.
  EXPECT_NE(partial.substr(499, 499), data.substr(499, 499));
  EXPECT_EQ(read_file(d / "out/big.bin.partial.ranges"), "499-998\n");
  EXPECT_FALSE(exists(d / "out/big.bin"));
}

TEST(InspectSalvage, TruncatedLastEntryIsReportedAndTheRestRecovered) {
  ScratchDir d;
  ArchivePlan plan = three_files();
  plan.cut_bytes = 6;  // the end marker and 4 of the last entry's 11 stored bytes
  std::vector<WrittenEntry> w;
  const std::vector<uint8_t> bytes = write_archive(plan, &w);
  write_bytes(d / "a.qurn", bytes);
  const ToolResult r = inspect({"--salvage", "out", "a.qurn"}, d);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "quarn_inspect: truncated data for three.txt\n");
  const uint64_t from = w[2].header_offset;
  EXPECT_TRUE(lines_match(r.out, {plain_recovered("one.txt"), plain_recovered("two.bin"),
                                  "skipped offset=" + std::to_string(from) + " end=" +
                                      std::to_string(bytes.size()) + " bytes=" +
                                      std::to_string(bytes.size() - from) + " reason=truncated",
                                  summary(2, 2, 0, 1, 0)}));
  // Without --keep-partial the truncated entry leaves neither a file nor a partial.
  EXPECT_EQ(list_tree(d / "out"), (std::vector<std::string>{"one.txt", "two.bin"}));
}

TEST(InspectSalvage, PartialOfAnEntryWithAFailedOuterCodewordIsWhollyUnverified) {
  ScratchDir d;
  ArchivePlan plan;
  plan.format = ArchiveFormat::kodr;
  plan.entries = {outer_codeword_beyond_repair()};
  make_archive(d / "a.kodr", plan);
  const ToolResult r = inspect({"--salvage", "out", "--keep-partial", "a.kodr"}, d);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(lines_of(r.out).at(0).rfind("rs.bin: FAILED (stage rs) after ", 0), 0u) << r.out;
  EXPECT_EQ(read_file(d / "out/rs.bin.partial").size(), 600u);
  // All 600 bytes are listed, although only one of the codewords is damaged. A maintainer should
  // not expect the BCH blocks to vouch for part of such an entry.
  EXPECT_EQ(read_file(d / "out/rs.bin.partial.ranges"), "0-600\n");
}

TEST(InspectSalvage, LinkInTheSalvageFolderIsNotFollowed) {
  ScratchDir d;
  ArchivePlan s;
  s.entries = {file_entry("sub/a.txt", "inside\n")};
  make_archive(d / "a.qurn", s);
  ASSERT_EQ(::mkdir((d / "out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d / "elsewhere").c_str(), 0755), 0);
  // The link target is relative to out, so it leads to the folder elsewhere in the scratch
  // directory. Following it would put a.txt outside the salvage folder.
  ASSERT_EQ(::symlink("../elsewhere", (d / "out/sub").c_str()), 0);
  const ToolResult r = inspect({"--salvage", "out", "a.qurn"}, d);
  EXPECT_EQ(r.status, 2);
  // The wording is the system's text for ELOOP, and the harness sets LC_ALL=C so that it is not
  // translated. Both the folder and the file inside it are reported.
  EXPECT_EQ(r.err,
            "quarn_inspect: cannot create out/sub: Too many levels of symbolic links\n"
            "quarn_inspect: cannot write out/sub/a.txt: Too many levels of symbolic links\n");
  EXPECT_FALSE(exists(d / "elsewhere/a.txt"));
}

// ---- What salvage writes, and what it counts as lost ------------------------------

// A partial never takes a name the archive stores, as a file or as a folder of
// one, in whichever order the entries come: a verified file is never replaced
// by unverified bytes, and NAME.partial.ranges never describes another file.
TEST(InspectSalvage, PartialNeverTakesAStoredName) {
  const WriterEntry failing = needs_l1_entry("hard.bin");
  const struct {
    const char* name;
    std::vector<WriterEntry> entries;
    std::vector<std::string> tree;
    // The name the message must give as the reason. It is the plain form even where the archive
    // spells it ".//hard.bin.partial", and the folder itself where only a file below it is stored.
    const char* taken;
  } cases[] = {
      {"verified X.partial first", {file_entry("hard.bin.partial", "verified\n"), failing},
       {"hard.bin.partial"}, "hard.bin.partial"},
      {"verified X.partial last", {failing, file_entry("hard.bin.partial", "verified\n")},
       {"hard.bin.partial"}, "hard.bin.partial"},
      {"the same name spelt ./ and //", {file_entry(".//hard.bin.partial", "verified\n"), failing},
       {"hard.bin.partial"}, "hard.bin.partial"},
      {"stored X.partial.ranges", {failing, file_entry("hard.bin.partial.ranges", "verified\n")},
       {"hard.bin.partial.ranges"}, "hard.bin.partial.ranges"},
      {"a folder of that name", {failing, file_entry("hard.bin.partial/in", "verified\n")},
       {"hard.bin.partial/", "hard.bin.partial/in"}, "hard.bin.partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    ArchivePlan plan;
    plan.entries = c.entries;
    make_archive(d / "a.qurn", plan);
    const ToolResult r = inspect({"--salvage", "out", "--keep-partial", "-l", "0", "a.qurn"}, d);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, std::string("quarn_inspect: hard.bin.partial not kept: the archive holds an "
                                 "entry named ") + c.taken + "\n");
    EXPECT_EQ(list_tree(d / "out"), c.tree);
    // The trees are listed in sorted order, so the last item is the stored file, also in the case
    // where its folder comes before it.
    const std::string verified = c.tree.back();
    EXPECT_EQ(read_file(d / ("out/" + verified)), "verified\n");
  }
}

// A stored file whose name can only be a folder ("trail/", "sub/.") is refused
// by both programs before anything is made for it, and the run goes on.
TEST(StoredNameOfAFolder, IsRefusedBeforeAnythingIsMade) {
  const struct {
    const char* name;
    bool salvage;
    std::vector<std::string> args;
    WriterEntry entry;
    const char* err;
  } cases[] = {
      {"repair, final slash", false, {"-o", "out", "a.qurn"}, file_entry("trail/", "x\n"),
       "quarn_deep_repair: cannot write out/trail/: Is a directory\n"},
      {"repair, final dot", false, {"-o", "out", "a.qurn"}, file_entry("sub/.", "x\n"),
       "quarn_deep_repair: cannot write out/sub/.: Is a directory\n"},
      {"salvage, final slash", true, {"--salvage", "out", "a.qurn"}, file_entry("trail/", "x\n"),
       "quarn_inspect: cannot write out/trail/: Is a directory\n"},
      {"salvage keeping partials of a failed entry", true,
       {"--salvage", "out", "--keep-partial", "-l", "0", "a.qurn"}, needs_l1_entry("trail/"),
       "quarn_inspect: cannot write out/trail/: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    ArchivePlan plan;
    // This entry comes after the refused one, so its recovery shows that the refusal did not end
    // the run.
    plan.entries = {c.entry, file_entry("after.txt", "after\n")};
    make_archive(d / "a.qurn", plan);
    const ToolResult r = c.salvage ? inspect(c.args, d) : run_tool(c.args, d.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    // The two programs count differently: salvage is expected to report the refused entry as one
    // failure, the repair tool as none. Both still exit with 2.
    EXPECT_TRUE(lines_match(r.out, {plain_recovered("after.txt"),
                                    summary(1, 1, 0, c.salvage ? 1 : 0, 0)}));
    EXPECT_EQ(list_tree(d / "out"), std::vector<std::string>{"after.txt"});
  }
}

// Every file entry salvage could not deliver is in the summary's failed count
// and in the status; unsafe stored paths and trailing bytes say what they are.
TEST(InspectSalvage, SummaryCountsEveryEntryNotDelivered) {
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. They receive the
    // folder as well, since the last case prepares the file system and leaves the archive
    // unchanged.
    void (*damage)(ArchivePlan&, const ScratchDir&);
    int status;
    const char* skipped_reason;  // of the range from the second entry on, or null
    int recovered, failed;
  } cases[] = {
      {"relative path leaving the folder",
       [](ArchivePlan& p, const ScratchDir&) { p.entries[1].path = "../up"; }, 3, "unsafe-path",
       2, 1},
      {"absolute path", [](ArchivePlan& p, const ScratchDir&) { p.entries[1].path = "/abs"; }, 3,
       "unsafe-path", 2, 1},
      {"bytes after the end marker",
       [](ArchivePlan& p, const ScratchDir&) { p.trailing = {7, 7, 7}; }, 3, "trailing", 3, 0},
      {"a folder where a file goes",
       [](ArchivePlan&, const ScratchDir& d) {
         // Puts a folder where the file two.bin has to go. This is an output error and not archive
         // damage, hence status 2 and no skipped range.
         ASSERT_EQ(::mkdir((d / "out").c_str(), 0755), 0);
         ASSERT_EQ(::mkdir((d / "out/two.bin").c_str(), 0755), 0);
       },
       2, nullptr, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    ArchivePlan plan = three_files();
    // Must come before write_archive, because most cases work by changing the plan.
    c.damage(plan, d);
    std::vector<WrittenEntry> w;
    const std::vector<uint8_t> bytes = write_archive(plan, &w);
    write_bytes(d / "a.qurn", bytes);
    const ToolResult r = inspect({"--salvage", "out", "a.qurn"}, d);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    // lines_of removed the newline, and lines_match insists on one, so it is put back.
    EXPECT_TRUE(lines_match(lines.back() + "\n", {summary(c.recovered, c.recovered, 0, c.failed, 0)}));
    if (c.skipped_reason) {
      const bool trailing = std::string(c.skipped_reason) == "trailing";
      // Trailing data is counted from the end of the last stored bytes, so the range includes the
      // end marker: 2 + 3 = 5 bytes here. An unsafe path costs the whole entry, from its header to
      // the next one.
      const uint64_t from = trailing ? w[2].stored_offset + w[2].stored_size : w[1].header_offset;
      const uint64_t to = trailing ? bytes.size() : w[2].header_offset;
      const std::string skip = "skipped offset=" + std::to_string(from) + " end=" +
                               std::to_string(to) + " bytes=" + std::to_string(to - from) +
                               " reason=" + c.skipped_reason;
      EXPECT_NE(std::find(lines.begin(), lines.end(), skip), lines.end()) << r.out;
    }
  }
}

// With --keep-partial a stored entry that the archive cuts short leaves what
// was read, and every byte outside the listed ranges is the file's own.
// Without a BCH layer nothing vouches for any byte, so the whole file is
// listed; with one, the blocks before the cut that decoded are kept as such.
TEST(InspectSalvage, PartialOfATruncatedEntryListsEverythingUnread) {
  const struct {
    const char* name;
    WriterEntry entry;
    uint64_t cut;          // bytes removed from the end: the end marker and stored bytes
    size_t read_prefix;    // file bytes known to be in the partial as read
    bool some_verified;    // some bytes are left out of the ranges
  } cases[] = {
      {"no layers", file_entry("last.txt", std::string(300, 'q') + "tail"), 2 + 100, 204, false},
      {"BCH blocks, cut inside the second", bch_entry("last.bin", 1200), 2 + 700, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    ArchivePlan plan;
    plan.entries = {file_entry("one.txt", "first file\n"), c.entry};
    plan.cut_bytes = c.cut;
    make_archive(d / "a.qurn", plan);
    const ToolResult r = inspect({"--salvage", "out", "--keep-partial", "a.qurn"}, d);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quarn_inspect: truncated data for " + c.entry.path + "\n");
    EXPECT_TRUE(lines_match(lines_of(r.out).back() + "\n", {summary(1, 1, 0, 1, 0)}));
    const std::string partial = read_file(d / ("out/" + c.entry.path + ".partial"));
    const std::string data = text_of(c.entry.data);
    // Even a cut-off entry gives a partial of full length. The loops below rely on this when they
    // use one index for both strings.
    ASSERT_EQ(partial.size(), data.size());
    EXPECT_EQ(partial.substr(0, c.read_prefix), data.substr(0, c.read_prefix));
    std::vector<bool> unverified(data.size(), false);
    std::istringstream ranges(read_file(d / ("out/" + c.entry.path + ".partial.ranges")));
    uint64_t begin = 0, end = 0, listed = 0;
    // Reads lines such as "0-304" as number, character, number until the input ends. listed grows
    // only after a complete range, so an empty or malformed file fails the check for at least one.
    for (char dash; ranges >> begin >> dash >> end; ++listed) {
      ASSERT_LE(begin, end);
      ASSERT_LE(end, data.size());
      for (uint64_t i = begin; i < end; ++i) unverified[i] = true;
    }
    EXPECT_GE(listed, 1u);
    EXPECT_TRUE(unverified.back());  // the cut-off end is never vouched for
    uint64_t kept = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      if (unverified[i]) continue;
      // The central promise of the ranges file: a byte it does not list is identical to the
      // original.
      EXPECT_EQ(partial[i], data[i]) << "byte " << i;
      ++kept;
    }
    // With BCH blocks some bytes must have been kept, otherwise listing the whole file would pass
    // too. Without layers, none may be.
    EXPECT_EQ(kept > 0, c.some_verified) << kept;
  }
}

// A damaged magic or version byte: refused with a pointer to --format, read
// in full with it.
TEST(InspectFormat, OverrideReadsAnArchiveWithADamagedFileHeader) {
  for (const size_t damaged : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(damaged);
    ScratchDir d;
    std::vector<uint8_t> bytes = write_archive(three_files());
    // At index 0 this turns the 'Q' of the magic into 'q'. The entries behind the file header are
    // untouched, so with the format given everything is expected to be readable.
    bytes[damaged] ^= 0x20;
    write_bytes(d / "a.qurn", bytes);
    const ToolResult refused = inspect({"a.qurn"}, d);
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("(--format qurn|kodr reads it as one)\n"), std::string::npos)
        << refused.err;
    const ToolResult listed = inspect({"--long", "--format", "qurn", "a.qurn"}, d);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("entries=3 files=3"), std::string::npos) << listed.out;
    const ToolResult salvaged = inspect({"--salvage", "out", "--format", "qurn", "a.qurn"}, d);
    EXPECT_EQ(salvaged.status, 0) << salvaged.err;
    EXPECT_EQ(list_tree(d / "out"),
              (std::vector<std::string>{"one.txt", "three.txt", "two.bin"}));
    // The other format's reader refuses every entry header of this one.
    const ToolResult wrong = inspect({"--long", "--format", "kodr", "a.qurn"}, d);
    EXPECT_EQ(wrong.status, 3);
    // An entry line could be the first line of the output or follow another one, so two searches
    // are needed to rule it out.
    EXPECT_EQ(wrong.out.rfind("entry ", 0), std::string::npos) << wrong.out;
    EXPECT_EQ(wrong.out.find("\nentry "), std::string::npos) << wrong.out;
  }
}

// ---- Bounded memory ---------------------------------------------------------------


// Two 64 MiB stored entries, one clean and one with a block one error beyond
// t, listed and salvaged (with its partial file) under a 16 MiB address-space
// limit: the survey and the partial file are streamed like the repair.
TEST(InspectMemory, LargeEntriesUnderAnAddressSpaceLimitFarBelowTheirSize) {
  // AddressSanitizer reserves a shadow region far larger than the 16 MiB limit set below, so the
  // child could not even start.
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer runtime needs more address space";
  constexpr uint64_t kBytes = uint64_t{64} << 20;
  ScratchDir d;
  ArchivePlan plan;
  WriterEntry clean = bch_entry("clean.bin", kBytes);
  WriterEntry hard = bch_entry("hard.bin", kBytes);
  // bch_entry seeds by size, so both entries would otherwise hold the same bytes, and writing one
  // in place of the other would go unnoticed.
  hard.data = pattern(kBytes, 99);
  for (uint64_t bit : {1u, 50u, 99u, 140u, 200u, 260u, 333u, 400u, 470u})
    hard.bch_flips.push_back({70000, bit});
  plan.entries = {clean, hard};
  make_archive(d / "big.qurn", plan);

  ToolEnv env = inspect_env();
  // Applies to the child alone; the test process itself holds several copies of the 64 MiB data.
  env.address_space_limit = uint64_t{16} << 20;
  const ToolResult list = run_tool({"--long", "big.qurn"}, d.path(), env);
  EXPECT_EQ(list.status, 3) << list.err;
  const auto lines = lines_of(list.out);
  ASSERT_EQ(lines.size(), 3u) << list.out;
  EXPECT_EQ(parse_text(lines[0]).f.at("verdict"), "clean");
  const Record h = parse_text(lines[1]);
  EXPECT_EQ(h.f.at("verdict"), "needs-soft-repair");
  // One block of 499 bytes at index 70000, which is 34930000-34930499. The block lies deep inside
  // the file, so a survey that stopped early would miss it.
  EXPECT_EQ(h.f.at("failed_ranges"), std::to_string(70000 * 499) + "-" + std::to_string(70001 * 499));

  const ToolResult salvage =
      run_tool({"--salvage", "out", "--keep-partial", "-l", "0", "big.qurn"}, d.path(), env);
  EXPECT_EQ(salvage.status, 3) << salvage.err;
  EXPECT_EQ(salvage.err, "");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 64 MiB.
  EXPECT_TRUE(read_file(d / "out/clean.bin") == text_of(clean.data));
  EXPECT_EQ(read_file(d / "out/hard.bin.partial").size(), kBytes);
  // The listing and the salvage run find the failed range separately and have to agree on it.
  EXPECT_EQ(read_file(d / "out/hard.bin.partial.ranges"), h.f.at("failed_ranges") + "\n");
  EXPECT_FALSE(exists(d / "out/hard.bin"));
}

// ---- JSON strings -------------------------------------------------------------------

TEST(InspectJsonString, EveryByteStringComesBack) {
  // The string with a zero byte needs its length of 8 spelled out, since conversion from a literal
  // would stop at that byte. The others mix valid sequences with overlong, cut short, surrogate
  // and out-of-range ones.
  const std::string cases[] = {
      "plain/ascii.txt", "quote\" and back\\slash", std::string("nul\0byte", 8),
      "\x01\x1f\x7f controls", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 valid",
      "\xe9 lone latin-1", "\xc0\xaf overlong", "\xed\xa0\x80 surrogate",
      "\xe2\x82 cut short", "\xf4\x90\x80\x80 above U+10FFFF", "\xff\xfe",
      "\xc2\x9b" "31m CSI \xc2\x80\xc2\x9f\xc2\xa0", "\x9b lone C1",
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(quote_name(s));
    const std::string lit = json_string(s);
    for (size_t i = 0; i < lit.size(); ++i) {
      const auto c = static_cast<unsigned char>(lit[i]);
      EXPECT_TRUE(c >= 0x20 && c != 0x7f) << i;
      // c2 followed by 80 to 9f is the UTF-8 form of a C1 control character, which has to be
      // escaped even though it is valid text. c2 a0 is the first pair past that range and may stay
      // as it is.
      EXPECT_FALSE(c == 0xc2 && i + 1 < lit.size() &&
                   static_cast<unsigned char>(lit[i + 1]) <= 0x9f)
          << "raw C1 at " << i;
    }
    // Wraps the literal in a one-field object so that the strict parser used for the listings can
    // read it back.
    const Record r = parse_json_line("{\"p\":" + lit + "}");
    EXPECT_EQ(r.f.at("p"), s);
  }
  // The three forms side by side: a byte that is not UTF-8 becomes a lone surrogate escape, valid
  // text passes through unchanged, and a valid C1 character gets an ordinary escape.
  EXPECT_EQ(json_string("caf\xe9"), "\"caf\\udce9\"");
  EXPECT_EQ(json_string("\xc3\xa9"), "\"\xc3\xa9\"");
  EXPECT_EQ(json_string("\xc2\x9b"), "\"\\u009b\"");
}

}  // namespace
