#!/usr/bin/env python3
"""Writes the seed corpus (fuzz/corpus/) and the regression inputs (fuzz/regressions/) of the API
fuzzer. The bytes follow the fuzzer's reading order: see api_fuzzer.cpp."""
import os
import struct
import sys

# Indexes into the fuzzer's vocabularies.
T, U, IDX_T = 0, 1, 2                      # kNames
DEF_T, DEF_U, DEF_IDX = 0, 1, 2            # kDefinitions
INSERT_T, INSERT_T4, INSERT_U, COPY_U = 3, 4, 5, 6
SELECT_T, SELECT_T_WHERE, SELECT_U, COUNT_T = 7, 8, 9, 10
DROP_T, DROP_U = 14, 15
BEGIN_, COMMIT_, ROLLBACK_ = 18, 20, 21
JOURNAL_WAL, INTEGRITY, MAX_PAGES, RECURSIVE = 26, 28, 29, 30

OPS = dict(prepare=0, run_sql=1, run=2, reader_sql=3, reader=4, reset=5, bind=6, rows=9,
           pointers=10, all=11, begin=12, commit=13, rollback=14, lock=15, unlock=16, check=17,
           repair=18, rebuild=19, create_schema=20, set_schema=21, reopen=22, reopendb=23,
           ids=24, drop=25)


def u32(v):
    return struct.pack(">I", v & 0xffffffff)


def schema(version, items):
    """items: (definition index, is_table, name index)"""
    out = u32(version) + bytes([len(items)])
    for definition, table, name in items:
        out += bytes([definition, 1 if table else 0, name])
    return out


def header(version=1, items=((DEF_T, True, T), (DEF_U, True, U), (DEF_IDX, False, IDX_T)),
           wal=False, master=True):
    return schema(version, items) + bytes([0 if wal else 1, 1 if master else 0])


def op(name, command=0, reader=0, connection=0, payload=b""):
    code = connection | (command << 1) | (reader << 3)
    return bytes([code, OPS[name]]) + payload


def sql(index):
    return bytes([index])


def bind_int(index, value, command=0):
    return op("bind", command, payload=bytes([index + 2, 2]) + u32(value))


def bind_text(index, text, command=0):
    return op("bind", command, payload=bytes([index + 2, 1, len(text)]) + text)


def bind_blob(index, size, command=0):
    if 0 <= size < 200:
        return op("bind", command, payload=bytes([index + 2, 4, 1, size]))
    return op("bind", command, payload=bytes([index + 2, 4, 201]) + u32(size))


def rows(reader=0, count=3, getters=b""):
    """count + 1 reads; getters (a count byte, then index, name choice and kind per getter)
    follow the first read, and every later read has none."""
    return op("rows", reader=reader, payload=bytes([count]) + (getters or b"\x00") +
              b"\x00" * count)


def insert_rows(n, command=0):
    out = op("prepare", command, payload=sql(INSERT_T))
    for i in range(n):
        out += op("reset", command) + bind_text(1, b"row %d" % i, command)
        out += bind_blob(2, 16, command) + bind_int(3, i, command) + op("run", command)
    return out


SEEDS = {
    "insert-and-read-rows": header() + insert_rows(3) +
        op("reader_sql", 1, payload=sql(SELECT_T)) +
        rows(count=3, getters=bytes([2, 1, 0, 3, 5, 1, 5])),
    "pointer-reads": header() + insert_rows(2) + op("reader_sql", 1, payload=sql(SELECT_T)) +
        op("pointers", payload=bytes([4, 0, 3])),
    "read-all": header() + insert_rows(2) + op("reader_sql", 1, 1, payload=sql(SELECT_U)) +
        op("all", reader=1, payload=u32(10)),
    "transactions": header() + op("begin") + insert_rows(2) + op("commit") + op("begin") +
        op("run_sql", payload=sql(COPY_U)) + op("rollback") + op("commit"),
    "wal-and-reopen": header(wal=True) + insert_rows(2) + op("reopen", payload=b"\x00") +
        op("reader_sql", payload=sql(COUNT_T)) + rows(count=1) + op("reopendb"),
    "rebuild-and-repair": header(version=2) + insert_rows(1) + op("run_sql", payload=sql(DROP_U)) +
        op("check") + op("repair") + op("rebuild") + op("create_schema", payload=sql(0)) +
        op("set_schema", payload=schema(3, [(DEF_T, True, T)])),
    "locking": header() + op("lock") + insert_rows(1) + op("unlock") + op("ids"),
    "many-rows": header() + op("run_sql", payload=sql(RECURSIVE)) +
        op("reader_sql", payload=sql(SELECT_U)) + op("pointers", payload=bytes([2, 1, 3])) +
        op("all", payload=u32(0)),
    "page-limit": header() + op("run_sql", payload=sql(MAX_PAGES)) +
        op("run_sql", payload=sql(RECURSIVE)) + op("run_sql", payload=sql(INTEGRITY)),
}

REGRESSIONS = {
    # A blob bound with a negative size.
    "blob-negative-size": header() + op("prepare", payload=sql(INSERT_T)) + bind_blob(2, -1) +
        op("run"),
    # DROP TABLE while a reader of the same handle is in the middle of that table.
    "drop-under-open-reader": header() + insert_rows(2) +
        op("reader_sql", 1, payload=sql(SELECT_T)) + rows(count=0) +
        op("run_sql", 2, payload=sql(DROP_T)),
}


def main():
    root = os.path.dirname(os.path.abspath(__file__))
    for folder, inputs in (("corpus", SEEDS), ("regressions", REGRESSIONS)):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        for name, data in inputs.items():
            with open(os.path.join(root, folder, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
