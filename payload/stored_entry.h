// One stored entry as the repair engine sees it: the layers it was written
// with, the sizes of each stage, the two checks and where its stored bytes
// are. The archive readers fill it from an entry header; the engine, the
// survey and the driver take it whole instead of field by field.
#pragma once

#include <cstdint>

#include "payload/payload.h"

struct StoredEntry {
  uint8_t compression = 0;  // 0: the payload is the file data; else lzip
  uint8_t rs_level = 0;     // 0: no Reed-Solomon layer
  bool has_bch = false;     // a BCH layer with code bch_code
  uint16_t bch_code = 0;
  uint64_t file_size = 0;     // also the bound on what decompression may produce
  uint64_t stored_size = 0;   // bytes in the archive
  uint64_t payload_size = 0;  // bytes the layers decode to
  uint8_t sha256[32] = {};    // of the file data
  uint16_t crc16 = 0;         // of the payload
  uint64_t offset = 0;        // file position of the stored bytes
};

// The entry's stored bytes in the open archive fd.
inline ByteSource stored_source(int fd, const StoredEntry& e) {
  return source_from_file(fd, e.offset, e.stored_size);
}
