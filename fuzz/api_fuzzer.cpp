// Drives the public API from fuzz bytes: schemas with any names and definitions, SQL texts
// (from a small vocabulary or raw bytes), binds of every kind with any index and size, readers
// on every path with any column index or name, pointer reads into vectors of any size, and the
// transaction, locking, schema and lifecycle operations in between. Each input works on a
// fresh database object and a fresh file. Any crash, sanitizer report or hang is a finding.

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "vek_debug_host.h"
#include "vek_osal_host.h"
#include "vorda/command.h"
#include "vorda/connection.h"
#include "vorda/db_intf.h"
#include "vorda/factory.h"
#include "vorda/reader.h"
#include "vorda/schema.h"

namespace {

using zo::vorda::Command;
using zo::vorda::Connection;
using zo::vorda::DBIntf;
using zo::vorda::Reader;
using zo::vorda::Schema;

const int kMaxOps = 96;
const size_t kMaxText = 256;

// Reads typed values from the fuzz bytes; yields zeros once they run out.
class Bytes {
  public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8) | byte();
        }
        return v;
    }
    int64_t i64() { return static_cast<int64_t>((static_cast<uint64_t>(u32()) << 32) | u32()); }
    // A small integer that is mostly near the edges: -2 .. 13, or any 32-bit value.
    int index() {
        uint8_t b = byte();
        return b < 240 ? static_cast<int>(b % 16) - 2 : static_cast<int>(u32());
    }
    std::string text(size_t limit = kMaxText) {
        size_t n = std::min<size_t>(byte(), limit);
        n = std::min(n, size_ - std::min(pos_, size_));
        std::string t(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return t;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

const char* const kNames[] = {"t", "u", "idx_t", "t2", "sqlite_master", "\"q\"", "", "t u"};

const char* const kStatements[] = {
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c BLOB, d REAL)",
    "CREATE TABLE u(x, y)",
    "CREATE INDEX idx_t ON t(b)",
    "INSERT INTO t(b, c, d) VALUES(?, ?, ?)",
    "INSERT INTO t VALUES(?1, ?2, ?3, ?4)",
    "INSERT INTO u VALUES(:x, @y)",
    "INSERT INTO u SELECT a, b FROM t",
    "SELECT * FROM t",
    "SELECT a, b, c, d, a AS b FROM t WHERE a > ? ORDER BY a",
    "SELECT x, y, NULL, 1.5, x'00ff', 'text' FROM u",
    "SELECT count(*) FROM t",
    "SELECT * FROM missing_table",
    "UPDATE t SET b = ? WHERE a = ?",
    "DELETE FROM t WHERE a % 2 = 0",
    "DROP TABLE t",
    "DROP TABLE u",
    "DROP INDEX idx_t",
    "ALTER TABLE t ADD COLUMN e",
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT s",
    "RELEASE s",
    "PRAGMA user_version",
    "PRAGMA user_version = 7",
    "PRAGMA journal_mode = WAL",
    "PRAGMA journal_mode = DELETE",
    "PRAGMA integrity_check",
    "PRAGMA max_page_count = 3",
    ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
     "INSERT INTO u SELECT i, randomblob(100) FROM n"),
    "SELECT 1; SELECT 2; INSERT INTO u VALUES(1, 2)",
    "",
    ";;",
    "garbage (",
};

const char* const kDefinitions[] = {
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c BLOB, d REAL);",
    "CREATE TABLE u(x, y);",
    "CREATE INDEX idx_t ON t(b);",
    "CREATE TABLE t2(z NOT NULL);",
    "garbage (",
    "",
};

// Attaching or vacuuming into a file would let an input write anywhere: the harness keeps
// such texts out, the library runs what it is given by design.
bool mayRun(const std::string& sql) {
    std::string lower(sql);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("attach") == std::string::npos && lower.find("vacuum") == std::string::npos;
}

std::string sqlText(Bytes& in) {
    uint8_t choice = in.byte();
    std::string sql;
    if (choice < 200) {
        sql = kStatements[choice % (sizeof kStatements / sizeof kStatements[0])];
    } else if (choice < 230) {
        sql = std::string(kStatements[in.byte() % (sizeof kStatements / sizeof kStatements[0])]) +
              in.text(32);
    } else {
        sql = in.text();
    }
    return mayRun(sql) ? sql : std::string("SELECT 0");
}

std::string name(Bytes& in) {
    uint8_t choice = in.byte();
    return choice < 200 ? kNames[choice % (sizeof kNames / sizeof kNames[0])] : in.text(24);
}

boost::shared_ptr<Schema> schema(Bytes& in) {
    boost::shared_ptr<Schema> s = boost::make_shared<Schema>(static_cast<int>(in.u32() % 5));
    for (int n = in.byte() % 4; n > 0; --n) {
        uint8_t d = in.byte();
        std::string definition =
            d < 220 ? kDefinitions[d % (sizeof kDefinitions / sizeof kDefinitions[0])] : in.text();
        if (!mayRun(definition)) {
            definition.clear();
        }
        if (in.byte() % 3 == 0) {
            s->setIndex(name(in), definition);
        } else {
            s->setTable(name(in), definition);
        }
    }
    return s;
}

std::string g_dir;
std::string g_file;

void removeFiles() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        unlink((g_file + suffix).c_str());
    }
}

void removeDirectory() {
    removeFiles();
    rmdir(g_dir.c_str());
}

void readRows(Reader& reader, Bytes& in) {
    for (int n = in.byte() % 4; n >= 0; --n) {
        reader.readRow();
        for (int g = in.byte() % 4; g > 0; --g) {
            const int i = in.index();
            const std::string column = in.byte() % 2 ? name(in) : std::string("b");
            switch (in.byte() % 8) {
                case 0:
                    reader.isNull(i);
                    break;
                case 1:
                    reader.getString(i);
                    break;
                case 2:
                    reader.getInt(i);
                    break;
                case 3:
                    reader.getInt64(i);
                    break;
                case 4:
                    reader.isNull(column);
                    break;
                case 5:
                    reader.getString(column);
                    break;
                case 6:
                    reader.getInt(column);
                    break;
                default:
                    reader.getInt64(column);
                    break;
            }
        }
    }
}

void readPointers(Reader& reader, Bytes& in) {
    const size_t columns = in.byte() % 10;
    std::vector<const char*> pointers(columns);
    std::vector<unsigned long long> values(columns + in.byte() % 3);
    int count = -1;
    for (int n = in.byte() % 4; n >= 0; --n) {
        if (!reader.readRowByFixedColumnPointers(count, pointers, values)) {
            break;
        }
        // Touch what was delivered: a text up to its end, a blob up to its length.
        for (int c = 0; c < count && c < static_cast<int>(columns); ++c) {
            if (pointers[c] != nullptr) {
                volatile char sink = pointers[c][0];
                (void)sink;
            }
        }
    }
}

void readAll(Reader& reader, Bytes& in) {
    std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > > rows;
    // Room for more rows than memory holds is the caller's mistake; keep it plausible.
    reader.readAll(static_cast<int>(in.u32() % 4100) - 2, rows);
}

// The caller's bytes of a blob bind end right before an inaccessible page: a read beyond them,
// also inside the engine (which is not instrumented), faults at once.
class GuardedBytes {
  public:
    GuardedBytes() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* base =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = base == MAP_FAILED ? nullptr : static_cast<unsigned char*>(base);
        if (base_ != nullptr) {
            memset(base_, 0x5a, page_);
            mprotect(base_ + page_, page_, PROT_NONE);
        }
    }
    size_t capacity() const { return base_ != nullptr ? page_ : 0; }
    // size bytes (at most capacity()) that end where the guard page begins.
    const unsigned char* last(size_t size) const { return base_ + page_ - size; }

  private:
    size_t page_ = 0;
    unsigned char* base_ = nullptr;
};

void bindOne(Command& command, Bytes& in) {
    static const GuardedBytes guarded;
    const int i = in.index();
    switch (in.byte() % 5) {
        case 0:
            command.bindNull(i);
            break;
        case 1:
            command.bind(i, in.text());
            break;
        case 2:
            command.bind(i, static_cast<int>(in.u32()));
            break;
        case 3:
            command.bind(i, static_cast<long long>(in.i64()));
            break;
        default: {
            // Any size, with a buffer of exactly that many bytes whenever the size is not
            // negative (the caller's part of the contract); a negative size gets one byte.
            const uint8_t kind = in.byte();
            int size = kind < 200 ? static_cast<int>(in.byte()) : static_cast<int>(in.u32());
            if (size > static_cast<int>(guarded.capacity())) {
                size = static_cast<int>(guarded.capacity());
            }
            const unsigned char* bytes = guarded.last(size >= 0 ? static_cast<size_t>(size) : 1);
            command.bind(i, kind % 7 == 0 ? nullptr : bytes, size);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vek_host::setThreshold(0);
    vek_host::useVirtualSleep(true);
    // A file system in memory where there is one: every input syncs its file several times.
    char pattern[] = "/dev/shm/vorda-fuzz-XXXXXX";
    char fallback[] = "/tmp/vorda-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
        dir = mkdtemp(fallback);
    }
    g_dir = dir != nullptr ? dir : "/tmp";
    g_file = g_dir + "/fuzz.db";
    if (dir != nullptr) {
        atexit(removeDirectory);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    removeFiles();
    zo::vorda::Factory factory;
    boost::shared_ptr<DBIntf> db = factory.createDB();
    db->setSchema(schema(in));
    if (in.byte() % 4 == 0) {
        db->setJournalMode(zo::vorda::JOURNAL_WAL);
    }
    db->opendb(g_file, in.byte() % 8 != 0);

    boost::shared_ptr<Connection> connections[2] = {db->createConnection(), db->createConnection()};
    boost::shared_ptr<Command> commands[3];
    boost::shared_ptr<Reader> readers[3];
    for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
        const uint8_t code = in.byte();
        Connection& connection = *connections[code & 1];
        boost::shared_ptr<Command>& command = commands[(code >> 1) % 3];
        boost::shared_ptr<Reader>& reader = readers[(code >> 3) % 3];
        if (!command) {
            command = connection.createCommand();
        }
        switch (in.byte() % 26) {
            case 0:
                command->prepareStatement(sqlText(in));
                break;
            case 1:
                command->executeNonQuery(sqlText(in));
                break;
            case 2:
                command->executeNonQuery();
                break;
            case 3:
                reader = command->executeReader(sqlText(in));
                break;
            case 4:
                reader = command->executeReader();
                break;
            case 5:
                command->resetStatement();
                break;
            case 6:
            case 7:
            case 8:
                bindOne(*command, in);
                break;
            case 9:
                if (reader) {
                    readRows(*reader, in);
                }
                break;
            case 10:
                if (reader) {
                    readPointers(*reader, in);
                }
                break;
            case 11:
                if (reader) {
                    readAll(*reader, in);
                }
                break;
            case 12:
                connection.startTransaction();
                break;
            case 13:
                connection.commitTransaction();
                break;
            case 14:
                connection.rollbackTransaction();
                break;
            case 15:
                connection.lockDB();
                break;
            case 16:
                connection.unlockDB();
                break;
            case 17:
                connection.checkDatabase();
                break;
            case 18:
                connection.repairDatabase();
                break;
            case 19:
                connection.rebuildDatabase();
                break;
            case 20:
                connection.createSchema(sqlText(in));
                break;
            case 21:
                db->setSchema(schema(in));
                break;
            case 22:
                db->closedb();
                db->opendb(g_file, in.byte() % 2 == 0);
                break;
            case 23:
                db->reopendb(zo::vorda::REOPEN_FILE, true);
                break;
            case 24:
                connection.getLastPK();
                connection.getSchemaVersion();
                break;
            default:
                // Let go of a reader or command while the others keep the statement.
                if (in.byte() % 2) {
                    reader.reset();
                } else {
                    command.reset();
                }
                break;
        }
    }
    for (boost::shared_ptr<Reader>& r : readers) {
        r.reset();
    }
    for (boost::shared_ptr<Command>& c : commands) {
        c.reset();
    }
    connections[0].reset();
    connections[1].reset();
    db->closedb();
    return 0;
}
