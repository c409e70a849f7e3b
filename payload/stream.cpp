// Byte sources and sinks of the streamed engine, and the reader that turns an
// entry's stored bytes into its inner bytes chunk by chunk.
//
// A file source is read with pread, so the caller's file position is never
// moved and a second pass over the same bytes is a plain re-read. The inner
// reader decodes whole Reed-Solomon codewords: every codeword but the last
// holds K = 255 - p data bytes and is stored as 255 bytes, so codeword c
// starts at stored byte 255 * c and inner byte K * c.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "payload/copies.h"
#include "payload/payload.h"

namespace {

constexpr uint64_t kCodewordBytes = kRsCodewordBytes;

// The view of a memory source, or null for a file source.
const uint8_t* source_view(const ByteSource& src, uint64_t pos) {
  return src.fd < 0 && src.copies == nullptr ? src.memory.data() + pos : nullptr;
}

uint64_t codeword_data(const InnerReader& r) { return kCodewordBytes - r.p; }

// Appends the inner bytes that follow `filled` to the buffer, up to one chunk
// of stored bytes. False (with r.failure set) when a read or a codeword fails.
bool refill_plain(InnerReader& r, uint8_t* dst, uint64_t room) {
  const uint64_t n = std::min({room, r.chunk, r.inner_size - r.filled});
  if (const uint8_t* v = source_view(r.src, r.filled)) {
    std::memcpy(dst, v, n);
  } else if (source_read(r.src, r.filled, {dst, n}) != 0) {
    r.failure = kInnerReadFailed;
    return false;
  }
  r.filled += n;
  return true;
}

// Adds codeword c to the ascending list of failed ones, once.
void note_failed(std::vector<uint64_t>& failed, uint64_t c) {
  const auto it = std::lower_bound(failed.begin(), failed.end(), c);
  if (it == failed.end() || *it != c) failed.insert(it, c);
}

bool refill_rs(InnerReader& r, uint8_t* dst, uint64_t room) {
  const uint64_t k = codeword_data(r);
  const uint64_t first = r.filled / k;  // filled is codeword aligned here
  const uint64_t total = (r.inner_size + k - 1) / k;
  uint64_t count = std::min({total - first, std::max<uint64_t>(r.chunk / kCodewordBytes, 1),
                             std::max<uint64_t>(room / k, 1)});
  const uint64_t inner_end = std::min(r.inner_size, (first + count) * k);
  const uint64_t stored_pos = first * kCodewordBytes;
  const uint64_t stored_len = inner_end - r.filled + count * r.p;
  const uint8_t* stored = source_view(r.src, stored_pos);
  std::vector<ErasedRange> holes;
  if (stored == nullptr) {
    if (r.stored.size() < stored_len) r.stored.resize(stored_len);
    const std::span<uint8_t> into{r.stored.data(), stored_len};
    if ((r.src.copies ? copies_read(*r.src.copies, stored_pos, into, &holes)
                      : source_read(r.src, stored_pos, into)) != 0) {
      r.failure = kInnerReadFailed;
      return false;
    }
    stored = r.stored.data();
  }
  uint64_t at = stored_pos;  // stored position of the codeword
  // Full codewords of one source are first tested in runs of up to 32: bit
  // c - run_at of run_clean for codeword c in [run_at, run_end).
  uint64_t run_at = 0, run_end = 0;
  uint32_t run_clean = 0;
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t n = std::min(k, r.inner_size - r.filled);
    if (r.src.copies == nullptr && c >= run_end) {
      const uint64_t full = std::min({uint64_t{32}, count - c, (r.inner_size - r.filled) / k});
      run_at = c;
      run_end = c + std::max<uint64_t>(full, 1);
      run_clean = full >= 2 ? rs_clean_codewords(stored, static_cast<unsigned>(full), r.p) : 0;
    }
    int fixed = 0;
    int rc = 0;
    if (c < run_end && ((run_clean >> (c - run_at)) & 1) != 0)
      std::memcpy(dst, stored, n);
    else
      rc = r.src.copies ? copies_decode_codeword(*r.src.copies, at, stored, holes, n, r.p, dst,
                                                 &fixed)
                        : rs_decode_codeword(stored, n + r.p, n, r.p, dst, &fixed);
    if (rc == -2) {
      r.failure = kInnerReadFailed;
      return false;
    }
    if (rc != 0 && r.rs_failed) note_failed(*r.rs_failed, at / kCodewordBytes);
    if (r.tally) {
      ++r.tally->codewords;
      if (rc != 0) {
        ++r.tally->failed;
        if (n != 0) std::memmove(dst, stored, n);
      } else if (fixed > 0) {
        ++r.tally->corrected;
      }
    } else if (rc != 0 && r.rs_failed) {
      if (n != 0) std::memmove(dst, stored, n);
    } else if (rc != 0) {
      r.failure = kInnerRsFailed;
      return false;
    }
    r.corrected += static_cast<uint64_t>(fixed);
    stored += n + r.p;
    at += n + r.p;
    dst += n;
    r.filled += n;
  }
  return true;
}

}  // namespace

ByteSource source_from_memory(std::span<const uint8_t> bytes) {
  ByteSource s;
  s.memory = bytes;
  s.size = bytes.size();
  return s;
}

ByteSource source_from_file(int fd, uint64_t offset, uint64_t size) {
  ByteSource s;
  s.fd = fd;
  s.offset = offset;
  s.size = size;
  return s;
}

int source_read(const ByteSource& src, uint64_t pos, std::span<uint8_t> dst) {
  if (pos > src.size || dst.size() > src.size - pos) {
    errno = EIO;
    return -1;
  }
  if (src.copies != nullptr) return copies_read(*src.copies, pos, dst, nullptr);
  if (src.fd < 0) {
    if (!dst.empty()) std::memcpy(dst.data(), src.memory.data() + pos, dst.size());
    return 0;
  }
  size_t wanted = dst.size();
  if (src.readable < pos + wanted) {
    const uint64_t keep = src.readable > pos ? src.readable - pos : 0;
    std::memset(dst.data() + keep, 0, wanted - keep);
    wanted = static_cast<size_t>(keep);
  }
  size_t done = 0;
  while (done < wanted) {
    const ssize_t got = pread(src.fd, dst.data() + done, wanted - done,
                              static_cast<off_t>(src.offset + pos + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (src.error != nullptr) *src.error = got == 0 ? 0 : errno;
      if (got == 0) errno = EIO;  // the file ends before the entry does
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  return 0;
}

namespace {

// Reserves the file's blocks for the window after the bytes about to be
// written, keeping the file size; the first refusal (a file system without
// it, no space) ends the reservations, and the write reports for itself.
void sink_reserve(ByteSink& sink, uint64_t end) {
  if (end <= sink.reserved || sink.reserved >= sink.expected) return;
  const uint64_t upto = std::min(sink.expected, std::max(end, sink.reserved + kSinkReserveWindow));
  if (fallocate(sink.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(sink.reserved),
                static_cast<off_t>(upto - sink.reserved)) != 0) {
    sink.expected = 0;
    return;
  }
  sink.reserved = upto;
}

}  // namespace

void sink_reset(ByteSink& sink) {
  sink.length = 0;
  sink.error = 0;
  sink.reserved = 0;
  if (sink.fd >= 0) {
    // Only a file that holds bytes is truncated: some file systems start
    // writing back at close any file that was truncated to zero.
    struct stat st;
    if (fstat(sink.fd, &st) != 0 || (st.st_size != 0 && ftruncate(sink.fd, 0) != 0))
      sink.error = errno;
  } else if (sink.memory != nullptr) {
    sink.memory->clear();
  }
}

void sink_write(ByteSink& sink, std::span<const uint8_t> bytes) {
  if (sink.fd >= 0) {
    if (sink.expected != 0) sink_reserve(sink, sink.length + bytes.size());
    size_t done = 0;
    while (sink.error == 0 && done < bytes.size()) {
      const ssize_t put = pwrite(sink.fd, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(sink.length + done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) sink.error = put < 0 ? errno : ENOSPC;
      else done += static_cast<size_t>(put);
    }
  } else if (sink.memory != nullptr) {
    sink.memory->insert(sink.memory->end(), bytes.begin(), bytes.end());
  }
  sink.length += bytes.size();
}

void sink_rewind(ByteSink& sink, uint64_t length) {
  if (length >= sink.length) return;
  sink.length = length;
  if (sink.fd < 0 && sink.memory != nullptr) sink.memory->resize(length);
}

void inner_reader_init(InnerReader& r, const ByteSource& src, uint64_t inner_size, int p,
                       uint64_t max_take, uint64_t chunk) {
  r.src = src;
  r.p = static_cast<unsigned>(p);
  r.inner_size = inner_size;
  // A small entry gets a buffer of its own size, not a whole chunk.
  r.chunk = std::max(std::min(chunk, src.size), kCodewordBytes);
  r.base = r.filled = r.next = 0;
  r.corrected = 0;
  r.failure = 0;
  // Room for one refill on top of a partly taken block.
  const bool direct = src.fd < 0 && r.p == 0;
  const uint64_t need = direct ? 0 : r.chunk + max_take + kCodewordBytes;
  if (r.buf.size() != need) {
    r.buf.clear();
    r.buf.shrink_to_fit();
    r.buf.resize(need);
  }
}

void inner_reader_seek(InnerReader& r, uint64_t pos) {
  if (pos >= r.base && pos <= r.filled) {
    r.next = pos;
    return;
  }
  const uint64_t start = r.p == 0 ? pos : pos / codeword_data(r) * codeword_data(r);
  r.base = r.filled = start;
  r.next = pos;
}

std::span<const uint8_t> inner_reader_buffered(const InnerReader& r) {
  if (r.failure != 0 || r.next > r.inner_size) return {};
  if (r.buf.empty()) return {r.src.memory.data() + r.next, r.inner_size - r.next};
  if (r.next < r.base || r.next > r.filled) return {};
  return {r.buf.data() + (r.next - r.base), std::min(r.filled, r.inner_size) - r.next};
}

const uint8_t* inner_reader_take(InnerReader& r, uint64_t len) {
  if (r.failure != 0 || r.next > r.inner_size || len > r.inner_size - r.next) return nullptr;
  if (r.buf.empty()) {  // memory source without an outer layer: no copy
    const uint8_t* v = r.src.memory.data() + r.next;
    r.next += len;
    return v;
  }
  // After a seek, next may lie inside the codeword that starts at filled.
  while (r.filled < r.next || r.filled - r.next < len) {
    const uint64_t from = std::min(r.next, r.filled);
    const uint64_t keep = r.filled - from;
    if (keep != 0) std::memmove(r.buf.data(), r.buf.data() + (from - r.base), keep);
    r.base = from;
    uint8_t* dst = r.buf.data() + keep;
    const uint64_t room = r.buf.size() - keep;
    if (!(r.p == 0 ? refill_plain(r, dst, room) : refill_rs(r, dst, room))) return nullptr;
  }
  const uint8_t* v = r.buf.data() + (r.next - r.base);
  r.next += len;
  return v;
}
