#!/usr/bin/env bash
# Rebuilds examples/damaged.kodr from examples/source/ with the test-archive
# writer (build it first: cmake --build build --target quarn_write).
#   field-notes.txt: lzip, Reed-Solomon level 1 and BCH code 20 (m 12, t 8);
#     three stored bytes are corrupted (the outer layer fixes them) and a few
#     bits in two of its five BCH blocks are flipped (the hard decoder fixes
#     them).
#   sensor.bin: BCH code 11 (m 10, t 8); one block carries 9 bit errors, one
#     more than t, which only the Chase-1 pass (L1) repairs.
set -euo pipefail
cd "$(dirname "$0")"
writer=${1:-../build/tools/quarn_write}
"$writer" --kodr damaged.kodr \
  --dir notes \
  --entry notes/field-notes.txt --file source/field-notes.txt --compress 6 --rs 1 --bch 20 \
    --damage 10:0x5a --damage 300:0xff --damage 777:0x01 \
    --flip 0:5 --flip 0:1000 --flip 0:4087 --flip 1:17 --flip 1:2000 --flip 1:3100 --flip 1:3999 \
  --entry sensor.bin --file source/sensor.bin --bch 11 --mode 600 \
    --flip 2:3 --flip 2:100 --flip 2:220 --flip 2:341 --flip 2:460 --flip 2:577 --flip 2:690 \
    --flip 2:801 --flip 2:930
