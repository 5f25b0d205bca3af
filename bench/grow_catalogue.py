#!/usr/bin/env python3
"""Grows a store's catalogue by nightly runs shaped like the longevity benchmark's, without a tree:
a first run of FILES files in 1,000 folders, then each run a copy of the one before with 1% of the
files given new content (new digests), their stamps with them. For measuring the listings and the
maintenance jobs on a catalogue of millions of rows in minutes instead of weeks of nights.

Usage: bench/grow_catalogue.py DB SOURCE RUNS [FILES]   (DB: the store's db/Backup.db, made by
ARK with at least one run, so that its own tables exist; SOURCE: the listed source folder)"""
import sqlite3
import sys


def main():
    db_path, source, runs = sys.argv[1], sys.argv[2].rstrip("/"), int(sys.argv[3])
    files = int(sys.argv[4]) if len(sys.argv) > 4 else 200000
    db = sqlite3.connect(db_path)
    db.execute("PRAGMA cache_size = -262144")
    tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    file_stamps = "FileStamps" in tables
    totals = "RunTotals" in tables
    for night in range(runs):
        with db:
            last = db.execute("SELECT max(bid) FROM Backups WHERE source = ?", (source,)).fetchone()[0]
            count = db.execute("SELECT count(*) FROM Files WHERE bid = ?", (last,)).fetchone()[0] if last else 0
            cur = db.execute("INSERT INTO Backups (source, datebk) VALUES (?, strftime('%d/%m/%Y %H:%M:%S', 'now', ?))",
                             (source, f"+{night} minutes"))
            bid = cur.lastrowid
            if count < files:
                # The first run: FILES files named by their number.
                db.execute(
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
                    "INSERT INTO Files (bid, md5, path, file, backup, size) SELECT ?1, lower(hex(randomblob(16))), "
                    "?3 || printf('/d%03d/', i % 1000), ?3 || printf('/d%03d/f%07d.dat', i % 1000, i), '', "
                    "1024 + abs(random()) % 65536 FROM n", (bid, files, source))
                db.execute("INSERT INTO Paths (bid, path) SELECT DISTINCT ?1, path FROM Files WHERE bid = ?1", (bid,))
                if file_stamps:
                    db.execute("INSERT INTO FileStamps (fid, bid, device, inode, size, mtime_ns, ctime_ns, mode, uid, "
                               "gid) SELECT fid, bid, 2049, fid, size, 1700000000000000000 + fid, "
                               "1700000000000000000 + fid, 33188, 1000, 1000 FROM Files WHERE bid = ?1", (bid,))
                else:
                    db.execute("INSERT INTO Stamps (bid, path, device, inode, size, mtime_ns, ctime_ns, mode, md5, "
                               "uid, gid) SELECT bid, file, 2049, fid, size, 1700000000000000000 + fid, "
                               "1700000000000000000 + fid, 33188, md5, 1000, 1000 FROM Files WHERE bid = ?1", (bid,))
            else:
                db.execute(
                    "INSERT INTO Files (bid, md5, path, file, backup, size) SELECT ?1, CASE WHEN abs(random()) % 100 = 0 "
                    "THEN lower(hex(randomblob(16))) ELSE md5 END, path, file, backup, size FROM Files WHERE bid = ?2 "
                    "ORDER BY fid", (bid, last))
                db.execute("INSERT INTO Paths (bid, path) SELECT ?1, path FROM Paths WHERE bid = ?2", (bid, last))
                if file_stamps:
                    db.execute("INSERT INTO FileStamps (fid, bid, device, inode, size, mtime_ns, ctime_ns, mode, uid, "
                               "gid) SELECT n.fid, ?1, s.device, s.inode, s.size, s.mtime_ns, s.ctime_ns, s.mode, s.uid, "
                               "s.gid FROM Files n JOIN Files o ON o.file = n.file AND o.bid = ?2 JOIN FileStamps s "
                               "ON s.fid = o.fid WHERE n.bid = ?1", (bid, last))
                else:
                    db.execute("INSERT INTO Stamps (bid, path, device, inode, size, mtime_ns, ctime_ns, mode, md5, uid, "
                               "gid) SELECT ?1, path, device, inode, size, mtime_ns, ctime_ns, mode, md5, uid, gid FROM "
                               "Stamps WHERE bid = ?2", (bid, last))
            db.execute("INSERT OR REPLACE INTO RunStamps (bid, start_ns) VALUES (?, 1800000000000000000)", (bid,))
            if totals:
                db.execute("INSERT OR REPLACE INTO RunTotals (bid, datebk, files, bytes) SELECT ?1, "
                           "(SELECT datebk FROM Backups WHERE bid = ?1), count(*), sum(CAST(size AS INTEGER)) "
                           "FROM Files WHERE bid = ?1", (bid,))
        print(f"run {bid}", flush=True)


if __name__ == "__main__":
    main()
