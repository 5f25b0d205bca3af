#!/usr/bin/env python3
"""A tree of many small files for the memory and scaling figures: FILES files of 0-8 KiB spread
over FOLDERS folders (two levels), contents and sizes from a seeded generator.

Usage: make_many.py DIR FILES FOLDERS"""
import os
import random
import sys

root, count, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261218)
pool = rng.randbytes(1 << 20)
per_folder = -(-count // folders)
made = 0
for f in range(folders):
    folder = os.path.join(root, f"d{f // 100:03d}", f"folder {f:05d}")
    os.makedirs(folder, exist_ok=True)
    for i in range(min(per_folder, count - made)):
        size = rng.randint(0, 8192)
        start = rng.randrange(0, len(pool) - size)
        # The file's number first, so that no two files share content.
        data = (b"%d\n" % made + pool[start:start + size])[:size] if size else b""
        with open(os.path.join(folder, f"file {i:04d}.dat"), "wb") as out:
            out.write(data)
        made += 1
print(f"{made} files in {folders} folders")
