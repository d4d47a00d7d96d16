#!/usr/bin/env python3
"""Compares two collector stores table by table, row for row.

    compare_stores.py A/collector.sqlite B/collector.sqlite [--ignore-meta KEY ...]

Every table of either store (sqlite_master), with its schema, every column
and, for tables with rowids, the rowid: rows are read in rowid order (tables
without rowid in their primary key's order) and compared one by one. The
meta keys that hold the time of a run (installed_at, last_scan) are left out
by default; installed_at also reaches rows written by the scan, so both
stores should be written with the same one (the script prints the
differences it finds, up to ten per table, and exits 1 if there is any).
Prints each table's row count and OK.
"""
import argparse
import sqlite3
import sys

TIME_KEYS = ["installed_at", "last_scan"]


def tables(db):
    return {name: sql for name, sql in db.execute(
        "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")}


def indexes(db):
    return {name: sql for name, sql in db.execute(
        "SELECT name, sql FROM sqlite_master WHERE type IN ('index', 'trigger', 'view') ORDER BY name")}


def rows(db, table, sql, ignore_meta):
    quoted = '"%s"' % table.replace('"', '""')
    if "WITHOUT ROWID" in sql.upper():
        pk = [r[1] for r in sorted((r for r in db.execute("PRAGMA table_info(%s)" % quoted) if r[5]),
                                   key=lambda r: r[5])]
        order = ", ".join('"%s"' % c for c in pk)
        query = "SELECT * FROM %s ORDER BY %s" % (quoted, order)
    else:
        query = "SELECT rowid, * FROM %s ORDER BY rowid" % quoted
    for row in db.execute(query):
        if table == "meta" and any(v in ignore_meta for v in row[:3] if isinstance(v, str)):
            continue
        yield row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--ignore-meta", nargs="*", default=TIME_KEYS)
    args = ap.parse_args()
    a = sqlite3.connect("file:%s?mode=ro" % args.a, uri=True)
    b = sqlite3.connect("file:%s?mode=ro" % args.b, uri=True)
    problems = 0
    ta, tb = tables(a), tables(b)
    if ta != tb:
        for name in sorted(set(ta) | set(tb)):
            if ta.get(name) != tb.get(name):
                print("table %s: schema differs:\n  %s\n  %s" % (name, ta.get(name), tb.get(name)))
                problems += 1
    ia, ib = indexes(a), indexes(b)
    for name in sorted(set(ia) | set(ib)):
        if ia.get(name) != ib.get(name):
            print("%s: differs:\n  %s\n  %s" % (name, ia.get(name), ib.get(name)))
            problems += 1
    for name in sorted(set(ta) & set(tb)):
        shown = 0
        count = 0
        ra = rows(a, name, ta[name], set(args.ignore_meta))
        rb = rows(b, name, tb[name], set(args.ignore_meta))
        while True:
            x, y = next(ra, None), next(rb, None)
            if x is None and y is None:
                break
            count += 1
            if x != y:
                problems += 1
                if shown < 10:
                    print("%s row %d:\n  %r\n  %r" % (name, count, x, y))
                shown += 1
        print("%-20s %9d rows %s" % (name, count, "OK" if shown == 0 else "%d differ" % shown))
    if problems:
        print("stores differ")
        sys.exit(1)
    print("stores equal")


if __name__ == "__main__":
    main()
