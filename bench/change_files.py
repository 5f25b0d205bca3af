#!/usr/bin/env python3
"""Rewrites a seeded choice of the non-empty files of a tree with new content of the same size,
as a day of work changes a home folder, and writes the changed paths (NUL-separated) to LIST.

Usage: change_files.py TREE SEED FRACTION LIST     (FRACTION 0.01 changes 1% of the files)
Prints the number of files and bytes changed. The same tree, seed and fraction always change the
same files the same way."""
import os
import random
import sys

tree, seed, fraction, out = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
files = []
for folder, dirs, names in os.walk(tree):
    dirs.sort()
    for name in sorted(names):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) > 0:
            files.append(path)
pick = random.Random(seed)
chosen = sorted(pick.sample(files, max(1, round(len(files) * fraction))))
total = 0
with open(out, "wb") as listing:
    for path in chosen:
        size = os.path.getsize(path)
        content = random.Random(f"{seed}:{path}").randbytes(size)
        with open(path, "r+b") as f:
            f.write(content)
        total += size
        listing.write(os.fsencode(path) + b"\0")
print(f"{len(chosen)} files changed, {total} bytes")
