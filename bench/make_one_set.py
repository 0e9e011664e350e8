"""make_one_set: the tree of one size set, for bench/address_space.sh and bench/outputs.sh.

    python3 make_one_set.py DIR

300,000 files in 30 directories of 10,000: 294,000 one-byte files of four contents (four
groups of 73,500) and 6,000 files of 2 to 601 bytes. DIR must not exist."""
import os
import sys

root = sys.argv[1]
n = 0
for d in range(30):
    os.makedirs(f"{root}/d{d:02d}")
    for i in range(10000):
        with open(f"{root}/d{d:02d}/f{i:05d}", "wb") as f:
            f.write(bytes([n % 4]) if n < 294000 else b"x" * (2 + n % 600))
        n += 1
