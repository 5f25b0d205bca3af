#!/usr/bin/env python3
"""A seeded tree of many small files, and the changes of one night of work on it.

Usage: longevity_tree.py make TREE SEED FILES
       longevity_tree.py night TREE SEED NIGHT   rewrites 1% of the files, adds 0.2%, deletes 0.1%

Files are 1-64 KiB (log-uniform), one in 500 is 1-4 MiB, and 15% repeat the content of an
earlier file; 50 files a folder, 40 folders a parent. The same arguments always give the same
tree and the same changes. Prints what it did."""
import os
import random
import sys


def content(rng, dupes):
    if dupes and rng.random() < 0.15:
        return rng.choice(dupes)
    if rng.random() < 0.002:
        size = rng.randint(1 << 20, 4 << 20)
    else:
        size = int(2 ** rng.uniform(10, 16))
    data = rng.randbytes(size)
    if len(dupes) < 2000:
        dupes.append(data)
    elif rng.random() < 0.01:
        dupes[rng.randrange(len(dupes))] = data
    return data


def path_of(tree, number):
    folder = number // 50
    return os.path.join(tree, f"p{folder // 40:04d}", f"d{folder:06d}", f"f{number:08d}.dat")


def listing(tree):
    files = []
    for folder, dirs, names in os.walk(tree):
        dirs.sort()
        for name in sorted(names):
            files.append(os.path.join(folder, name))
    return files


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make(tree, seed, count):
    rng = random.Random(f"tree:{seed}")
    dupes = []
    total = 0
    for number in range(count):
        data = content(rng, dupes)
        write(path_of(tree, number), data)
        total += len(data)
    with open(os.path.join(tree, ".next"), "w") as f:
        f.write(str(count))
    print(f"{count} files, {total} bytes")


def night(tree, seed, number):
    rng = random.Random(f"night:{seed}:{number}")
    files = [f for f in listing(tree) if not f.endswith("/.next")]
    with open(os.path.join(tree, ".next")) as f:
        next_number = int(f.read())
    dupes = []
    rewritten = rng.sample(files, max(1, round(len(files) * 0.01)))
    for path in rewritten:
        write(path, content(rng, dupes))
    gone = rng.sample(sorted(set(files) - set(rewritten)), max(1, round(len(files) * 0.001)))
    for path in gone:
        os.remove(path)
    added = max(1, round(len(files) * 0.002))
    for i in range(added):
        write(path_of(tree, next_number + i), content(rng, dupes))
    with open(os.path.join(tree, ".next"), "w") as f:
        f.write(str(next_number + added))
    print(f"{len(rewritten)} rewritten, {added} added, {len(gone)} deleted")


if __name__ == "__main__":
    verb, tree, seed, value = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    (make if verb == "make" else night)(tree, seed, value)
