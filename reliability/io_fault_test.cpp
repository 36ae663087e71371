// I/O errors under the library, in this process, on the fault-injecting VFS of
// tests/support/fault_vfs.h (registered as the default VFS before the library opens anything).
// Every operation of a table (opens with the schema check as master and as client, over a
// clean file and over a hot journal; an insert, an update and a select through each of the
// three read paths; a transaction committed and one rolled back; the version rebuild; the
// corruption rebuild of a damaged page and of a file that is not a database; the repair of a
// missing table; closedb), in DELETE and in WAL mode, meets each I/O error the VFS offers, on
// the database file and on its rollback journal or WAL, once and for good, on the 1st, 2nd, 3rd
// ... call of its kind there, until the operation makes no such call any more (the sweep of the
// engine's own I/O-error tests). Each case starts from a fresh copy of a prepared file, and
// then:
//   - the answer: a success only for work that is in the file (an insert, update or commit
//     answered success is there; a read delivers exactly the table's rows, or fewer and a
//     failure is logged); a failure leaves the work wholly out, or wholly in where the engine
//     did it all the same (counted, never torn);
//   - the file: nothing that existed before lost a row or was dropped, and nothing was
//     rebuilt or repaired that the operation was not there to rebuild or repair (the rows, and
//     the log lines of a rebuild or repair); a rebuild that failed left the old file (a damaged
//     one byte for byte) or the rebuilt one (for a file that is not a database also the emptied
//     one), never a mix;
//   - recovery: once the fault clears, the same database object, connection and commands work
//     again (a committed write read back, and a read of the whole table on the read path) without
//     closedb and opendb; only an object that the operation left closed by design (a failed
//     open or rebuild, closedb) is opened again;
//   - the next master open rebuilds nothing and integrity_check says "ok".
// The platform's sleep is virtual, so the retry loops never wait. The sweep goes breadth first
// (every operation and fault at its first call, then all at their second, ...) within a
// budget of seconds, so that a slow machine covers the first calls of everything. The figures
// line gives the cases, the faults injected per kind of operation and the findings.
//
// Knob for hunting: VORDA_REL_IO_FAULT_SECONDS (the budget, default 60).

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "damaged_file.h"
#include "fault_vfs.h"
#include "raw_sql.h"
#include "scenario.h"
#include "vek_debug_host.h"
#include "vek_osal_host.h"
#include "vorda/command.h"
#include "vorda/connection.h"
#include "vorda/db_intf.h"
#include "vorda/factory.h"
#include "vorda/reader.h"
#include "vorda/schema.h"

namespace {

using vorda_test::Fault;
using vorda_test::FaultVfs;
using vorda_test::InjectedFault;
using zo::vorda::Command;
using zo::vorda::Connection;
using zo::vorda::DBIntf;
using zo::vorda::journalMode_t;
using zo::vorda::Reader;

const int kDefaultSeconds = 60;
const int kVersion = 5;
const int kNextVersion = 6;
const int kItems = 240;
const int kNotes = 12;
const int kItemPayload = 100;
const int kBigPayload = 1500;
// The rows the operations write, and the recovery's probe.
const long long kNewId = 100001;
const int kCommitRows = 5;
const int kRollbackRows = 60;
const int kClosePreparedRows = 3;
const int kUpdatedRows = kItems / 3;
const long long kUpdateDelta = 1000000;
const long long kProbeId = 900001;
// A case that takes this long has hung: its name is printed and the scenario ends.
const int kCaseAlarmSeconds = 120;
// Findings whose first example is printed with its log lines.
const int kExamplesWithLines = 40;

const char* const kInsertSql = "INSERT INTO item(id, name, value, payload) VALUES(?, ?, ?, ?)";
const char* const kScanSql = "SELECT id, name, value, payload FROM item ORDER BY id";
const char* const kUpdateSql = "UPDATE item SET value = value + 1000000 WHERE id % 3 = 0";
const char* const kProbeSql = "SELECT name FROM item WHERE id = 900001";
// Another client's write: the object reads the file afresh at its next statement.
const char* const kTouchSql = "UPDATE item SET value = value WHERE id % 40 = 1";

// --- The schema and the rows -----------------------------------------------------------------

// The tables of every version; the next version adds one.
boost::shared_ptr<zo::vorda::Schema> schemaOf(int version) {
    boost::shared_ptr<zo::vorda::Schema> schema = boost::make_shared<zo::vorda::Schema>(version);
    schema->setTable("item",
                     "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL, value INTEGER "
                     "NOT NULL, payload TEXT NOT NULL);");
    schema->setIndex("item_value", "CREATE INDEX item_value ON item(value);");
    schema->setTable("note", "CREATE TABLE note(id INTEGER PRIMARY KEY, text TEXT NOT NULL);");
    if (version == kNextVersion) {
        schema->setTable("extra", "CREATE TABLE extra(id INTEGER PRIMARY KEY, label TEXT);");
    }
    return schema;
}

boost::shared_ptr<DBIntf> makeDatabase(journalMode_t mode, int version) {
    zo::vorda::Factory factory;
    boost::shared_ptr<DBIntf> db = factory.createDB();
    db->setSchema(schemaOf(version));
    db->setJournalMode(mode);
    return db;
}

std::string payloadOf(long long id, int length) {
    std::string text(static_cast<size_t>(length), 'a');
    for (int i = 0; i < length; ++i) {
        text[static_cast<size_t>(i)] = static_cast<char>('a' + (id * 7 + i * 13) % 26);
    }
    return text;
}

long long valueOf(long long id) {
    return id * 7;
}

// A row of item as the raw reads give it: the cells after the id, joined by '|'.
std::string itemRow(long long id, long long value, int payloadLength) {
    return "item-" + std::to_string(id) + "|" + std::to_string(value) + "|" +
           payloadOf(id, payloadLength);
}

// One insert through the prepared insert command: its answer (1 when the row went in).
int insertItem(Command& insert, long long id, int payloadLength) {
    insert.resetStatement();
    insert.bind(1, id);
    insert.bind(2, "item-" + std::to_string(id));
    insert.bind(3, valueOf(id));
    insert.bind(4, payloadOf(id, payloadLength));
    return insert.executeNonQuery();
}

// --- The file as the engine reads it, behind the library's back -----------------------------

typedef std::map<long long, std::string> TableRows;

struct FileState {
    std::string integrity = "<not read>";  // the first line of integrity_check
    long long version = -1;
    std::map<std::string, TableRows> tables;  // every table that could be read, by name
    std::string unreadable;                   // the tables that could not be
};

// The first cell of the first row of sql, or "<error: ...>".
std::string firstCell(sqlite3* handle, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string cell;
    int rc = sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
    }
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        cell = text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
    } else {
        cell = std::string("<error: ") + sqlite3_errmsg(handle) + ">";
    }
    sqlite3_finalize(stmt);
    return cell;
}

// The rows of a table by their first column; false when the table could not be read.
bool readTable(sqlite3* handle, const std::string& table, TableRows& rows) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY 1";
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string cells;
        for (int i = 1; i < sqlite3_column_count(stmt); ++i) {
            const unsigned char* text = sqlite3_column_text(stmt, i);
            cells += std::string(i > 1 ? "|" : "") +
                     (text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
        }
        rows[sqlite3_column_int64(stmt, 0)] = cells;
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE;
}

// Opens the file through a handle of the test's own, which rolls back a hot journal or
// recovers a WAL as any first reader would.
FileState readState(const std::string& file) {
    FileState state;
    if (!vorda_rel::exists(file)) {
        state.integrity = "<absent>";
        return state;
    }
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        state.integrity = "<cannot open>";
        sqlite3_close(handle);
        return state;
    }
    state.integrity = firstCell(handle, "PRAGMA integrity_check");
    const std::string version = firstCell(handle, "PRAGMA user_version");
    state.version = version.empty() || version[0] == '<' ? -1 : atoll(version.c_str());
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> names;
    if (sqlite3_prepare_v2(handle,
                           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                           "LIKE 'sqlite_%' ORDER BY name",
                           -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            names.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
    } else {
        state.unreadable = "sqlite_master";
    }
    sqlite3_finalize(stmt);
    for (const std::string& name : names) {
        TableRows rows;
        if (readTable(handle, name, rows)) {
            state.tables[name] = rows;
        } else {
            state.unreadable += (state.unreadable.empty() ? "" : ",") + name;
        }
    }
    sqlite3_close(handle);
    return state;
}

// How got differs from want in version, tables and rows ("" when it does not).
std::string difference(const FileState& got, const FileState& want) {
    std::ostringstream out;
    if (got.version != want.version) {
        out << "version " << got.version << " instead of " << want.version << "; ";
    }
    for (const auto& table : want.tables) {
        const auto found = got.tables.find(table.first);
        if (found == got.tables.end()) {
            out << "table " << table.first << " missing; ";
            continue;
        }
        int missing = 0;
        int changed = 0;
        int extra = 0;
        long long example = 0;
        for (const auto& row : table.second) {
            const auto there = found->second.find(row.first);
            if (there == found->second.end() || there->second != row.second) {
                ++(there == found->second.end() ? missing : changed);
                example = example != 0 ? example : row.first;
            }
        }
        for (const auto& row : found->second) {
            if (table.second.count(row.first) == 0) {
                ++extra;
                example = example != 0 ? example : row.first;
            }
        }
        if (missing + changed + extra > 0) {
            out << table.first << ": " << missing << " rows missing, " << changed << " changed, "
                << extra << " not expected (id " << example << "); ";
        }
    }
    for (const auto& table : got.tables) {
        if (want.tables.count(table.first) == 0) {
            out << "table " << table.first << " there; ";
        }
    }
    if (!got.unreadable.empty()) {
        out << "unreadable: " << got.unreadable << "; ";
    }
    return out.str();
}

// --- The files the cases start from ---------------------------------------------------------

struct FileImage {
    std::string db;
    bool hasJournal = false;
    std::string journal;
    bool hasWal = false;
    std::string wal;
};

bool writeBytes(const std::string& path, const std::string& bytes) {
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    const bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && written;
}

void writeImage(const std::string& file, const FileImage& image) {
    vorda_rel::removeDatabase(file);
    bool ok = writeBytes(file, image.db);
    if (image.hasJournal) {
        ok = writeBytes(file + "-journal", image.journal) && ok;
    }
    if (image.hasWal) {
        ok = writeBytes(file + "-wal", image.wal) && ok;
    }
    if (!ok) {
        ADD_FAILURE() << "cannot write " << file;
    }
}

FileImage takeImage(const std::string& file) {
    FileImage image;
    image.db = vorda_rel::slurp(file);
    image.hasJournal = vorda_rel::exists(file + "-journal");
    image.journal = vorda_rel::slurp(file + "-journal");
    image.hasWal = vorda_rel::exists(file + "-wal");
    image.wal = vorda_rel::slurp(file + "-wal");
    return image;
}

// Which file bytes of now differ from was ("" when none).
std::string changedFiles(const FileImage& now, const FileImage& was) {
    std::string changed;
    if (now.db != was.db) {
        changed += "db ";
    }
    if (now.hasJournal != was.hasJournal || now.journal != was.journal) {
        changed += "journal ";
    }
    if (now.hasWal != was.hasWal || now.wal != was.wal) {
        changed += "wal ";
    }
    return changed;
}

enum class Start {
    Clean,         // the rows, and in WAL mode a WAL of another client's commit to recover
    HotJournal,    // a crash in the middle of a transaction left its rollback journal
    DamagedPage,   // garbage over the one page of the table note
    NotADatabase,  // garbage over the header
    MissingTable,  // the table note dropped
    DamagedLeaf    // garbage over a leaf of item, which the open's count reads in the index
};
const int kStarts = 6;

struct Templates {
    FileImage image[kStarts];
    // What the engine reads from each (nothing for the damaged ones, but the rows of item for a
    // damaged leaf: a scan delivers them up to the damage).
    FileState state[kStarts];
};

bool rawExecAll(sqlite3* handle, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(handle, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
        sqlite3_free(message);
        return false;
    }
    return true;
}

// The rows of every start: kItems items and kNotes notes, in one transaction.
void fillRows(const std::string& file) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_TRUE(rawExecAll(handle, "BEGIN"));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle, kInsertSql, -1, &stmt, nullptr), SQLITE_OK);
    for (long long id = 1; id <= kItems; ++id) {
        const std::string name = "item-" + std::to_string(id);
        const std::string payload = payloadOf(id, kItemPayload);
        sqlite3_bind_int64(stmt, 1, id);
        sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 3, valueOf(id));
        sqlite3_bind_text(stmt, 4, payload.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    for (int id = 1; id <= kNotes; ++id) {
        const std::string sql = "INSERT INTO note(id, text) VALUES(" + std::to_string(id) +
                                ", 'note " + std::to_string(id) + "')";
        ASSERT_TRUE(rawExecAll(handle, sql.c_str()));
    }
    ASSERT_TRUE(rawExecAll(handle, "COMMIT"));
    sqlite3_close(handle);
}

Templates makeTemplates(journalMode_t mode, const vorda_rel::TempDir& dir) {
    Templates t;
    const std::string file = dir.file("template-" + vorda_rel::journalModeName(mode) + ".db");
    vorda_rel::removeDatabase(file);
    {
        boost::shared_ptr<DBIntf> db = makeDatabase(mode, kVersion);
        EXPECT_EQ(db->opendb(file, true), 0);
        db->closedb();
    }
    fillRows(file);
    const FileImage base = takeImage(file);
    EXPECT_FALSE(base.hasJournal || base.hasWal) << "the template was left with a journal or WAL";
    const FileState baseState = readState(file);
    EXPECT_EQ(baseState.integrity, "ok");
    EXPECT_EQ(baseState.tables.at("item").size(), static_cast<size_t>(kItems));

    t.image[static_cast<int>(Start::Clean)] = base;
    if (mode == zo::vorda::JOURNAL_WAL) {
        // The WAL is copied while another client's handle still holds it, unrecovered.
        writeImage(file, base);
        sqlite3* handle = nullptr;
        sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
        rawExecAll(handle, "PRAGMA wal_autocheckpoint = 0");
        rawExecAll(handle, kTouchSql);
        t.image[static_cast<int>(Start::Clean)] = takeImage(file);
        sqlite3_close(handle);
        EXPECT_TRUE(t.image[static_cast<int>(Start::Clean)].hasWal);
    } else {
        // A transaction larger than the page cache has written pages of the file after
        // syncing its journal: copied then, the journal is hot.
        writeImage(file, base);
        sqlite3* handle = nullptr;
        sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
        rawExecAll(handle, "PRAGMA cache_size = 10; BEGIN; UPDATE item SET value = value + 1;");
        const FileImage hot = takeImage(file);
        rawExecAll(handle, "ROLLBACK");
        sqlite3_close(handle);
        EXPECT_TRUE(hot.hasJournal && hot.db != base.db) << "no page went out before the crash";
        t.image[static_cast<int>(Start::HotJournal)] = hot;
    }

    writeImage(file, base);
    const long long notePage =
        vorda_test::rawScalar(file, "SELECT rootpage FROM sqlite_master WHERE name = 'note'");
    EXPECT_GT(notePage, 1);
    vorda_test::damagePage(file, static_cast<int>(notePage));
    t.image[static_cast<int>(Start::DamagedPage)] = takeImage(file);

    writeImage(file, base);
    vorda_test::damageHeader(file);
    t.image[static_cast<int>(Start::NotADatabase)] = takeImage(file);

    writeImage(file, base);
    EXPECT_EQ(vorda_test::rawExec(file, "DROP TABLE note"), SQLITE_OK);
    t.image[static_cast<int>(Start::MissingTable)] = takeImage(file);

    writeImage(file, base);
    const long long leaf = vorda_test::rawScalar(
        file,
        "SELECT pageno FROM dbstat WHERE name = 'item' AND pagetype = 'leaf' ORDER BY pageno "
        "LIMIT 1 OFFSET 3");
    EXPECT_GT(leaf, 1);
    vorda_test::damagePage(file, static_cast<int>(leaf));
    t.image[static_cast<int>(Start::DamagedLeaf)] = takeImage(file);
    t.state[static_cast<int>(Start::DamagedLeaf)].tables["item"] = baseState.tables.at("item");

    for (Start start : {Start::Clean, Start::HotJournal, Start::MissingTable}) {
        const int s = static_cast<int>(start);
        if (t.image[s].db.empty()) {
            continue;
        }
        writeImage(file, t.image[s]);
        t.state[s] = readState(file);
        FileState expected = baseState;
        if (start == Start::MissingTable) {
            expected.tables.erase("note");
        }
        EXPECT_EQ(t.state[s].integrity, "ok");
        EXPECT_EQ(difference(t.state[s], expected), "") << "start " << s;
    }
    vorda_rel::removeDatabase(file);
    return t;
}

// --- The operations ------------------------------------------------------------------------

enum class ReadPath { None, Rows, Pointers, All };

// What the object of a case holds: opened before the fault for the operations on an open
// file, by the operation itself for the others.
struct Session {
    std::string file;
    bool master = true;
    ReadPath read = ReadPath::None;
    boost::shared_ptr<DBIntf> db;
    boost::shared_ptr<Connection> connection;
    boost::shared_ptr<Command> insert;  // prepared with kInsertSql
    boost::shared_ptr<Command> query;
};

void connect(Session& s) {
    s.connection = s.db->createConnection();
    s.insert = s.connection->createCommand();
    s.insert->prepareStatement(kInsertSql);
    s.query = s.connection->createCommand();
}

// The rows of item a reader delivers on a read path, as "id|name|value|payload".
std::vector<std::string> readItems(Reader& reader, ReadPath path) {
    std::vector<std::string> rows;
    // A read that goes on beyond the table's rows ends here.
    const size_t limit = kItems + 16;
    if (path == ReadPath::Rows) {
        while (rows.size() < limit && reader.readRow()) {
            rows.push_back(std::to_string(reader.getInt64(0)) + "|" + reader.getString(1) + "|" +
                           std::to_string(reader.getInt64(2)) + "|" + reader.getString(3));
        }
    } else if (path == ReadPath::Pointers) {
        std::vector<const char*> pointers(4);
        std::vector<unsigned long long> values(4);
        int count = 0;
        while (rows.size() < limit &&
               reader.readRowByFixedColumnPointers(count, pointers, values)) {
            if (count != 4 || pointers[1] == nullptr || pointers[3] == nullptr) {
                rows.push_back("<" + std::to_string(count) + " cells>");
                continue;
            }
            rows.push_back(std::to_string(static_cast<long long>(values[0])) + "|" + pointers[1] +
                           "|" + std::to_string(static_cast<long long>(values[2])) + "|" +
                           pointers[3]);
        }
    } else if (path == ReadPath::All) {
        std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > > all;
        reader.readAll(0, all);
        for (const auto& row : all) {
            if (row.first.size() < 4 || row.second.size() < 4) {
                rows.push_back("<" + std::to_string(row.first.size()) + " cells>");
                continue;
            }
            rows.push_back(
                std::to_string(static_cast<long long>(row.second[0])) + "|" + row.first[1] + "|" +
                std::to_string(static_cast<long long>(row.second[2])) + "|" + row.first[3]);
        }
    }
    return rows;
}

// The rows a scan of item must deliver from a file in this state.
std::vector<std::string> itemScan(const FileState& state) {
    std::vector<std::string> rows;
    const auto item = state.tables.find("item");
    if (item != state.tables.end()) {
        for (const auto& row : item->second) {
            rows.push_back(std::to_string(row.first) + "|" + row.second);
        }
    }
    return rows;
}

// What an operation answered.
struct Answer {
    bool success = false;  // for reads decided by the check of the rows
    std::string text;
    std::vector<std::string> rows;  // what a read delivered
};

Answer runOpen(Session& s) {
    Answer a;
    const int rc = s.db->opendb(s.file, s.master);
    a.success = rc == 0;
    a.text = "opendb " + std::to_string(rc) + ", state " + std::to_string(s.db->getState());
    return a;
}

Answer runInsert(Session& s) {
    Answer a;
    const int rc = insertItem(*s.insert, kNewId, kItemPayload);
    a.success = rc == 1;
    a.text = "insert " + std::to_string(rc);
    return a;
}

Answer runUpdate(Session& s) {
    Answer a;
    const int rc = s.connection->createCommand()->executeNonQuery(kUpdateSql);
    a.success = rc == kUpdatedRows;
    a.text = "update " + std::to_string(rc);
    return a;
}

Answer runRead(Session& s) {
    Answer a;
    boost::shared_ptr<Reader> reader = s.query->executeReader(kScanSql);
    if (!reader) {
        a.text = "executeReader: no reader";
        return a;
    }
    a.rows = readItems(*reader, s.read);
    a.text = "read " + std::to_string(a.rows.size()) + " rows";
    return a;
}

// Inserts rows in a transaction and commits or rolls it back, as a client does: a failed
// statement or commit is followed by a rollback, a failed begin by nothing.
Answer runTransaction(Session& s, int rows, bool commit) {
    Answer a;
    std::ostringstream text;
    int rc = s.connection->startTransaction();
    text << "begin " << rc;
    bool ok = rc >= 0;
    const bool begun = ok;
    for (int i = 0; ok && i < rows; ++i) {
        rc = insertItem(*s.insert, kNewId + i, kBigPayload);
        ok = rc == 1;
        if (!ok) {
            text << ", insert " << i << " " << rc;
        }
    }
    if (ok && commit) {
        rc = s.connection->commitTransaction();
        text << ", commit " << rc;
        ok = rc >= 0;
    }
    if (begun && (!ok || !commit)) {
        rc = s.connection->rollbackTransaction();
        text << ", rollback " << rc;
        ok = ok && rc >= 0;
    }
    a.success = ok;
    a.text = text.str();
    return a;
}

Answer runClose(Session& s) {
    Answer a;
    const int rc = s.db->closedb();
    a.success = rc == 0;
    a.text = "closedb " + std::to_string(rc);
    return a;
}

// A rolled-back transaction larger than the page cache writes pages before its rollback.
void prepareRollback(Session& s, FileState&) {
    s.connection->createCommand()->executeNonQuery("PRAGMA cache_size = 10");
}

// Commits for the closedb to carry into the file (in WAL mode its checkpoint).
void prepareClose(Session& s, FileState& before) {
    for (int i = 0; i < kClosePreparedRows; ++i) {
        const long long id = kNewId + 100 + i;
        EXPECT_EQ(insertItem(*s.insert, id, kItemPayload), 1);
        before.tables["item"][id] = itemRow(id, valueOf(id), kItemPayload);
    }
}

FileState unchanged(const FileState& before) {
    return before;
}

FileState withInsert(const FileState& before) {
    FileState done = before;
    done.tables["item"][kNewId] = itemRow(kNewId, valueOf(kNewId), kItemPayload);
    return done;
}

FileState withUpdate(const FileState& before) {
    FileState done = before;
    for (auto& row : done.tables["item"]) {
        if (row.first % 3 == 0) {
            row.second = itemRow(row.first, valueOf(row.first) + kUpdateDelta, kItemPayload);
        }
    }
    return done;
}

FileState withCommit(const FileState& before) {
    FileState done = before;
    for (int i = 0; i < kCommitRows; ++i) {
        done.tables["item"][kNewId + i] = itemRow(kNewId + i, valueOf(kNewId + i), kBigPayload);
    }
    return done;
}

// The schema of a version with no rows.
FileState emptySchema(int version) {
    FileState state;
    state.integrity = "ok";
    state.version = version;
    state.tables["item"];
    state.tables["note"];
    if (version == kNextVersion) {
        state.tables["extra"];
    }
    return state;
}

FileState upgraded(const FileState&) {
    return emptySchema(kNextVersion);
}

FileState rebuilt(const FileState&) {
    return emptySchema(kVersion);
}

FileState repaired(const FileState& before) {
    FileState done = before;
    done.tables["note"];
    return done;
}

enum class Kind { Open, Statement, Transaction, VersionRebuild, CorruptionRebuild, Repair, Close };
const int kKinds = 7;
const char* const kKindNames[kKinds] = {
    "open", "statement", "transaction", "version rebuild", "corruption rebuild", "repair", "close"};

struct Operation {
    const char* name;
    Kind kind;
    Start start;
    bool master;
    int version;      // of the object's schema
    bool openFirst;   // opened, with a connection and commands, before the fault
    bool deleteOnly;  // only in DELETE mode (a hot journal)
    // The operation only reads: the file, its journal and WAL keep every byte through it, also
    // after a short read (checked in DELETE mode; in WAL mode the engine checkpoints at the
    // close of the last handle, which a failed open makes, and only what the engine reads of
    // the file is compared after a short read).
    bool readOnly;
    ReadPath read;
    // Work before the fault, without one; it updates what the file holds.
    void (*prepare)(Session&, FileState&);
    Answer (*run)(Session&);
    // What the file holds once the operation's work is done.
    FileState (*done)(const FileState&);
};

const Operation kOperations[] = {
    {"open master", Kind::Open, Start::Clean, true, kVersion, false, false, true, ReadPath::None,
     nullptr, runOpen, unchanged},
    {"open client", Kind::Open, Start::Clean, false, kVersion, false, false, true, ReadPath::None,
     nullptr, runOpen, unchanged},
    {"open master, hot journal", Kind::Open, Start::HotJournal, true, kVersion, false, true, false,
     ReadPath::None, nullptr, runOpen, unchanged},
    {"open client, hot journal", Kind::Open, Start::HotJournal, false, kVersion, false, true, false,
     ReadPath::None, nullptr, runOpen, unchanged},
    {"insert", Kind::Statement, Start::Clean, true, kVersion, true, false, false, ReadPath::None,
     nullptr, runInsert, withInsert},
    {"update", Kind::Statement, Start::Clean, true, kVersion, true, false, false, ReadPath::None,
     nullptr, runUpdate, withUpdate},
    {"select, readRow", Kind::Statement, Start::Clean, true, kVersion, true, false, true,
     ReadPath::Rows, nullptr, runRead, unchanged},
    {"select, readRowByFixedColumnPointers", Kind::Statement, Start::Clean, true, kVersion, true,
     false, true, ReadPath::Pointers, nullptr, runRead, unchanged},
    {"select, readAll", Kind::Statement, Start::Clean, true, kVersion, true, false, true,
     ReadPath::All, nullptr, runRead, unchanged},
    {"transaction, commit", Kind::Transaction, Start::Clean, true, kVersion, true, false, false,
     ReadPath::None, nullptr, [](Session& s) { return runTransaction(s, kCommitRows, true); },
     withCommit},
    {"transaction, rollback", Kind::Transaction, Start::Clean, true, kVersion, true, false, false,
     ReadPath::None, prepareRollback,
     [](Session& s) { return runTransaction(s, kRollbackRows, false); }, unchanged},
    {"version rebuild", Kind::VersionRebuild, Start::Clean, true, kNextVersion, false, false, false,
     ReadPath::None, nullptr, runOpen, upgraded},
    {"corruption rebuild, damaged page", Kind::CorruptionRebuild, Start::DamagedPage, true,
     kVersion, false, false, false, ReadPath::None, nullptr, runOpen, rebuilt},
    {"corruption rebuild, not a database", Kind::CorruptionRebuild, Start::NotADatabase, true,
     kVersion, false, false, false, ReadPath::None, nullptr, runOpen, rebuilt},
    {"corruption rebuild, met by a select", Kind::CorruptionRebuild, Start::DamagedLeaf, true,
     kVersion, true, false, false, ReadPath::Rows, nullptr, runRead, rebuilt},
    {"repair, missing table", Kind::Repair, Start::MissingTable, true, kVersion, false, false,
     false, ReadPath::None, nullptr, runOpen, repaired},
    {"closedb", Kind::Close, Start::Clean, true, kVersion, true, false, false, ReadPath::None,
     prepareClose, runClose, unchanged},
};

// --- Log lines -----------------------------------------------------------------------------

// The lines that tell of a rebuild or repair: the version check's, the corrupt verdict's, the
// emptying, the rebuild script, the repair's.
const char* const kRebuildMarks[] = {"Wrong version", ", rebuilding.",        "try to rebuild",
                                     "emptied ",      "rebuilt the database", "Repair needed",
                                     "recreate table"};

// Whether a line telling of a rebuild or repair belongs to the work of an operation of kind.
bool markAllowed(Kind kind, const std::string& line) {
    switch (kind) {
        case Kind::VersionRebuild:
            return line.find("Wrong version") != std::string::npos ||
                   line.find("rebuilt the database") != std::string::npos;
        case Kind::CorruptionRebuild:
            // An emptied file that could not be built is built by the next open.
            return line.find("Repair needed") == std::string::npos &&
                   line.find("recreate table") == std::string::npos;
        case Kind::Repair:
            return line.find("Repair needed") != std::string::npos ||
                   line.find("recreate table note") != std::string::npos;
        default:
            return false;
    }
}

struct Lines {
    std::string text;                   // every line with its level
    std::vector<std::string> rebuilds;  // the lines that tell of a rebuild or repair
    bool failure = false;               // a line at the failure level
};

// The lines captured since the last call, which clears them.
Lines takeLines() {
    Lines lines;
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        lines.text += std::to_string(line.level) + " " + line.text + "\n";
        lines.failure = lines.failure || line.level == 1000;
        for (const char* mark : kRebuildMarks) {
            if (line.text.find(mark) != std::string::npos) {
                lines.rebuilds.push_back(line.text);
                break;
            }
        }
    }
    vek_host::clearCaptured();
    return lines;
}

// --- One case ------------------------------------------------------------------------------

const Fault kFaults[] = {Fault::ReadError, Fault::ShortRead,     Fault::WriteError, Fault::DiskFull,
                         Fault::SyncError, Fault::TruncateError, Fault::LockError};

// One sweep: an operation in a journal mode meeting one fault on one file, once or for good.
struct Sweep {
    const Operation* op;
    journalMode_t mode;
    Fault fault;
    bool onJournal;  // the rollback journal or WAL, else the database file
    bool persistent;
    bool live = true;
    long long lastFired = 0;
};

std::string sweepName(const Sweep& s) {
    return std::string(s.op->name) + ", " + vorda_rel::journalModeName(s.mode) + ", " +
           faultName(s.fault) + " on the " +
           (s.onJournal ? (s.mode == zo::vorda::JOURNAL_WAL ? "WAL" : "journal") : "db") +
           (s.persistent ? " for good" : " once");
}

// A kind of finding of one operation, its count, the sweeps it came in and its first example.
struct Finding {
    bool fault = true;  // a fault of the library; otherwise only noted
    long long cases = 0;
    std::set<std::string> sweeps;
    std::string example;
    std::string lines;
};

struct Totals {
    long long cases = 0;
    long long faulted[kKinds] = {};
    long long injected[kKinds] = {};
    long long wrongSuccesses = 0;
    long long filesChanged = 0;
    long long notRecovered = 0;
    long long unsound = 0;
    long long rebuildsAfterFault = 0;
    long long repairsOnFault = 0;
    long long shortReadFindings = 0;
    long long workDespiteFailure = 0;
    long long absorbed = 0;
    long long reopened = 0;  // recoveries that had to open a closed object again
    long long sleeps = 0;    // the retry loops' sleeps, virtual
    long long sleptMicros = 0;
    long long highestCall = 0;
    std::map<std::string, Finding> findings;  // by category and sweep
};

// The findings of one case, by category.
struct CaseFindings {
    std::map<std::string, std::string> byCategory;
    void add(const std::string& category, const std::string& detail) {
        std::string& text = byCategory[category];
        text += (text.empty() ? "" : "; ") + detail;
    }
};

const char* const kWrongSuccess = "wrong success";
const char* const kFileChanged = "file changed by the fault";
const char* const kNotRecovered = "not recovered once the fault cleared";
const char* const kUnsound = "unsound once the fault cleared";
const char* const kRebuildAfterFault = "rebuild or repair begun on the fault";
// Noted only: the open's check took the fault for a missing table and began a repair, which
// found every table under its lock and recreated none.
const char* const kRepairOnFault = "noted: repair begun on the fault, nothing recreated";
// Noted only: the operation answered a failure, and the engine did its work all the same (a
// commit whose sync failed after its log frames were written, say).
const char* const kWorkDespiteFailure = "noted: failure answered for work the engine did";
// Noted only: the engine takes a short read for the end of the file and reads zeros there, as
// its VFS contract has it; it trusts them, delivers them, keeps them in its cache and may
// write them back, which nobody above it can tell from real content. Of a short read only the
// read-only operations' keeping the file is checked.
const char* const kShortRead = "noted: the engine took a short read for the end of the file";

// What the probe of recovery finds wrong ("" when the object works): for a read, the read
// again through the same command and read path (all of the table's rows; for a read that met
// damage, whatever the file holds once it meets the damage again); then a committed insert
// through the connection and the insert command, read back. committed tells whether its
// commit answered success.
std::string probe(Session& s, Kind kind, const FileState& before, bool& committed) {
    committed = false;
    if (kind == Kind::CorruptionRebuild && s.read != ReadPath::None) {
        s.query->resetStatement();
        boost::shared_ptr<Reader> reader = s.query->executeReader();
        if (reader) {
            readItems(*reader, s.read);
        }
    } else if (s.read != ReadPath::None) {
        s.query->resetStatement();
        boost::shared_ptr<Reader> reader = s.query->executeReader();
        if (!reader) {
            return "the read's command gives no reader";
        }
        const std::vector<std::string> rows = readItems(*reader, s.read);
        if (rows != itemScan(before)) {
            return "the read's command delivers " + std::to_string(rows.size()) + " rows of " +
                   std::to_string(kItems);
        }
    }
    int rc = s.connection->startTransaction();
    if (rc < 0) {
        return "begin " + std::to_string(rc);
    }
    rc = insertItem(*s.insert, kProbeId, kItemPayload);
    if (rc != 1) {
        s.connection->rollbackTransaction();
        return "insert " + std::to_string(rc);
    }
    rc = s.connection->commitTransaction();
    if (rc < 0) {
        s.connection->rollbackTransaction();
        return "commit " + std::to_string(rc);
    }
    committed = true;
    boost::shared_ptr<Reader> reader = s.connection->createCommand()->executeReader(kProbeSql);
    if (!reader || !reader->readRow() || reader->getString(0) != "item-900001") {
        return "the committed row is not read back";
    }
    return "";
}

// Runs one case; whether the fault fired.
bool runCase(const Sweep& sweep, long long nth, const Templates& t, const std::string& file,
             Totals& totals) {
    const Operation& op = *sweep.op;
    const int start = static_cast<int>(op.start);
    FaultVfs& vfs = FaultVfs::install();
    vfs.reset();
    vfs.setRealSyncs(false);
    vek_host::clearRecordedSleeps();
    writeImage(file, t.image[start]);
    FileState before = t.state[start];
    CaseFindings found;

    Session s;
    s.file = file;
    s.master = op.master;
    s.read = op.read;
    s.db = makeDatabase(sweep.mode, op.version);
    if (op.openFirst) {
        if (s.db->opendb(file, true) != 0) {
            ADD_FAILURE() << sweepName(sweep) << ": the object does not open without a fault";
            s.db->closedb();
            return false;
        }
        connect(s);
        if (op.prepare != nullptr) {
            op.prepare(s, before);
        }
        if (op.kind == Kind::Statement || op.kind == Kind::Transaction) {
            vorda_test::rawExec(file, kTouchSql);
        }
    }
    takeLines();
    const FileImage unfaulted = op.readOnly ? takeImage(file) : FileImage();

    const std::string suffix =
        !sweep.onJournal ? ".db" : (sweep.mode == zo::vorda::JOURNAL_WAL ? "-wal" : "-journal");
    vfs.addFault({sweep.fault, nth, sweep.persistent, suffix});
    Answer answer = op.run(s);
    const std::vector<InjectedFault> injected = vfs.injectedFaults();
    vfs.clearFaults();
    const bool fired = !injected.empty();
    const Lines opLines = takeLines();
    const FileState done = op.done(before);

    // A short read that lasts makes the engine's verdict on the file "corrupt" for good: the
    // master's rebuild on it is the rule.
    const bool shortRead = sweep.fault == Fault::ShortRead;
    CaseFindings strict;
    if (op.readOnly && !(shortRead && sweep.persistent)) {
        if (sweep.mode == zo::vorda::JOURNAL_DELETE) {
            const std::string changed = changedFiles(takeImage(file), unfaulted);
            if (!changed.empty()) {
                strict.add(kFileChanged, "it wrote to " + changed);
            }
        } else if (shortRead) {
            const std::string changed = difference(readState(file), before);
            if (!changed.empty()) {
                strict.add(kFileChanged, "right after it: " + changed);
            }
        }
    }
    if (op.read != ReadPath::None) {
        const std::vector<std::string> want = itemScan(before);
        size_t same = 0;
        while (same < answer.rows.size() && same < want.size() && answer.rows[same] == want[same]) {
            ++same;
        }
        if (same < answer.rows.size()) {
            found.add(kWrongSuccess, "row " + std::to_string(same) + " delivered as '" +
                                         answer.rows[same].substr(0, 40) + "', the file has '" +
                                         (same < want.size() ? want[same].substr(0, 40) : "") +
                                         "'");
        } else if (same < want.size() && !opLines.failure) {
            found.add(kWrongSuccess, std::to_string(same) + " of " + std::to_string(want.size()) +
                                         " rows delivered and no failure logged");
        }
        answer.success = answer.rows == want;
    }
    if (op.kind == Kind::CorruptionRebuild && op.read != ReadPath::None) {
        // The read meets the damage and fails: what the library answers for the rebuild it
        // starts there is the result its log line gives.
        answer.success =
            opLines.text.find("Result of rebuilding " + file + ": 0.") != std::string::npos;
        answer.text += answer.success ? ", rebuilt" : ", not rebuilt";
    }

    // A rebuild's outcome before the recovery's open redoes it.
    if (op.kind == Kind::VersionRebuild) {
        const FileState mid = readState(file);
        if (mid.integrity != "ok") {
            found.add(kUnsound, "after the failed upgrade: " + mid.integrity);
        } else if (difference(mid, done).empty()) {
            if (!answer.success) {
                found.add(kWorkDespiteFailure, "the file is upgraded");
            }
        } else if (answer.success) {
            found.add(kWrongSuccess, "opendb answered 0, the file: " + difference(mid, done));
        } else if (!difference(mid, before).empty()) {
            found.add(kFileChanged,
                      "neither the old file nor the upgraded one: " + difference(mid, before));
        }
    } else if (op.kind == Kind::CorruptionRebuild) {
        const FileState mid = readState(file);
        // Only a file that is not a database is emptied before its rebuilt file is written.
        const bool emptied = op.start == Start::NotADatabase && mid.integrity == "ok" &&
                             mid.version == 0 && mid.tables.empty();
        const bool built = mid.integrity == "ok" && difference(mid, done).empty();
        const bool old = mid.integrity != "ok" && vorda_rel::slurp(file) == t.image[start].db;
        if (answer.success && !built) {
            found.add(kWrongSuccess,
                      "opendb answered 0, the file: " +
                          (mid.integrity == "ok" ? difference(mid, done) : mid.integrity));
        } else if (!emptied && !built && !old) {
            found.add(kFileChanged, std::string("neither the damaged, ") +
                                        (op.start == Start::NotADatabase ? "the emptied " : "") +
                                        "nor the rebuilt file: " + mid.integrity + ", " +
                                        difference(mid, done));
        }
    }

    // Recovery: the same object, connection and commands.
    bool reopened = false;
    std::string recovery;
    if (!s.db->hasdb()) {
        reopened = true;
        const int rc = s.db->opendb(file, op.master);
        if (rc != 0) {
            recovery = "opendb " + std::to_string(rc);
        }
    }
    bool probeCommitted = false;
    if (recovery.empty()) {
        if (!s.connection) {
            connect(s);
        }
        recovery = probe(s, op.kind, done, probeCommitted);
    }
    if (!recovery.empty()) {
        found.add(kNotRecovered, std::string(reopened ? "opened again, " : "") + recovery);
    }
    totals.reopened += reopened && op.kind != Kind::Close ? 1 : 0;
    s.query.reset();
    s.insert.reset();
    s.connection.reset();
    s.db->closedb();
    s.db.reset();
    const Lines recoveryLines = takeLines();

    // The next master open.
    const int finalVersion = op.kind == Kind::VersionRebuild ? kNextVersion : kVersion;
    boost::shared_ptr<DBIntf> next = makeDatabase(sweep.mode, finalVersion);
    const int nextRc = next->opendb(file, true);
    const std::string integrity = nextRc == 0 ? vorda_rel::integrityCheck(next) : "<not open>";
    next->closedb();
    next.reset();
    const Lines nextLines = takeLines();
    if (nextRc != 0) {
        found.add(kNotRecovered, "the next master open answered " + std::to_string(nextRc));
    }
    // Only after a recovery: an object that did not recover may leave damage and a rebuild to
    // the next open.
    if (integrity != "ok" && recovery.empty()) {
        found.add(kUnsound, "the next master open's integrity_check: " + integrity);
    }
    for (const std::string& line : recovery.empty() ? nextLines.rebuilds : Lines().rebuilds) {
        found.add(kFileChanged, "the next master open: " + line);
    }
    for (const Lines* lines : {&opLines, &recoveryLines}) {
        for (const std::string& line : lines->rebuilds) {
            if (!markAllowed(op.kind, line)) {
                const bool repair = line.find("Repair needed") != std::string::npos;
                found.add(repair ? kRepairOnFault : kRebuildAfterFault, line);
            }
        }
    }

    // The file as the engine reads it now.
    FileState after = readState(file);
    if (after.integrity != "ok") {
        found.add(kUnsound, "integrity_check: " + after.integrity);
    }
    if (!probeCommitted) {
        after.tables["item"].erase(kProbeId);
    }
    FileState withProbe[2] = {done, before};
    for (FileState& state : withProbe) {
        if (probeCommitted) {
            state.tables["item"][kProbeId] = itemRow(kProbeId, valueOf(kProbeId), kItemPayload);
        }
    }
    const std::string notDone = difference(after, withProbe[0]);
    const std::string notBefore = difference(after, withProbe[1]);
    // The recovery's open does the work of a rebuild or repair that failed.
    const bool mustBeDone = answer.success || op.kind == Kind::VersionRebuild ||
                            op.kind == Kind::CorruptionRebuild || op.kind == Kind::Repair;
    if (mustBeDone && !notDone.empty()) {
        found.add(answer.success ? kWrongSuccess : kFileChanged, notDone);
    } else if (!mustBeDone && !notDone.empty() && !notBefore.empty()) {
        found.add(kFileChanged, notBefore);
    } else if (!mustBeDone && notDone.empty() && !notBefore.empty()) {
        found.add(kWorkDespiteFailure, "the work is in the file");
    }
    if (!fired && !answer.success) {
        found.add(kWrongSuccess, "failed without a fault: " + answer.text);
    }
    if (shortRead) {
        CaseFindings noted;
        for (const auto& entry : found.byCategory) {
            noted.add(kShortRead, entry.first + ": " + entry.second);
        }
        found = noted;
    }
    for (const auto& entry : strict.byCategory) {
        found.add(entry.first, entry.second);
    }

    for (const vek_host::RecordedSleep& sleep : vek_host::recordedSleeps()) {
        ++totals.sleeps;
        totals.sleptMicros += sleep.micros();
    }
    ++totals.cases;
    totals.faulted[static_cast<int>(op.kind)] += fired ? 1 : 0;
    totals.injected[static_cast<int>(op.kind)] += static_cast<long long>(injected.size());
    totals.highestCall = fired ? std::max(totals.highestCall, nth) : totals.highestCall;
    totals.absorbed += fired && answer.success && found.byCategory.empty() ? 1 : 0;
    for (const auto& entry : found.byCategory) {
        const std::string& category = entry.first;
        totals.wrongSuccesses += category == kWrongSuccess ? 1 : 0;
        totals.filesChanged += category == kFileChanged ? 1 : 0;
        totals.notRecovered += category == kNotRecovered ? 1 : 0;
        totals.unsound += category == kUnsound ? 1 : 0;
        totals.rebuildsAfterFault += category == kRebuildAfterFault ? 1 : 0;
        totals.repairsOnFault += category == kRepairOnFault ? 1 : 0;
        totals.shortReadFindings += category == kShortRead ? 1 : 0;
        totals.workDespiteFailure += category == kWorkDespiteFailure ? 1 : 0;
        Finding& finding = totals.findings[category + ": " + op.name];
        finding.fault = category.compare(0, 6, "noted:") != 0;
        finding.sweeps.insert(sweepName(sweep).substr(strlen(op.name) + 2));
        if (finding.cases++ == 0) {
            finding.example = sweepName(sweep) + ", call " + std::to_string(nth) +
                              (fired ? "" : " (not reached)") + ", answered " + answer.text + ": " +
                              entry.second;
            finding.lines = "operation:\n" + opLines.text + "recovery:\n" + recoveryLines.text +
                            "next master open:\n" + nextLines.text;
        }
    }
    return fired;
}

// --- The sweep -----------------------------------------------------------------------------

// The calls a sweep injects on: every one up to 12, then further apart.
long long nextCall(long long call) {
    return call < 12 ? call + 1 : call + call / 6;
}

// A case that hangs or crashes names itself before the process ends.
char currentCase[512];

void onFatalSignal(int signal) {
    static const char prefix[] = "\nio fault scenario: ended by a signal in ";
    ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
    ignored = write(STDERR_FILENO, currentCase, strlen(currentCase));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    raise(signal);
}

void nameCase(const Sweep& sweep, long long nth) {
    snprintf(currentCase, sizeof currentCase, "%s, call %lld", sweepName(sweep).c_str(), nth);
}

TEST(IoFaults, EveryOperationAnswersEachIoErrorKeepsTheFileAndWorksOnceItClears) {
    // Before the library opens anything: every handle of the process goes through the VFS.
    FaultVfs& vfs = FaultVfs::install();
    vfs.reset();
    vfs.setRealSyncs(false);
    vek_host::useVirtualSleep(true);
    vek_host::startCapture(3000);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGALRM}) {
        sigaction(signal, &action, nullptr);
    }

    const int seconds = vorda_rel::envNumber("VORDA_REL_IO_FAULT_SECONDS", kDefaultSeconds);
    vorda_rel::TempDir dir("io-fault");
    ASSERT_FALSE(dir.path().empty());
    const journalMode_t modes[] = {zo::vorda::JOURNAL_DELETE, zo::vorda::JOURNAL_WAL};
    Templates templates[2];
    for (int m = 0; m < 2; ++m) {
        templates[m] = makeTemplates(modes[m], dir);
    }
    ASSERT_FALSE(HasFailure()) << "the files the cases start from could not be made";
    takeLines();

    std::vector<Sweep> sweeps;
    for (const Operation& op : kOperations) {
        for (int m = 0; m < 2; ++m) {
            if (op.deleteOnly && modes[m] != zo::vorda::JOURNAL_DELETE) {
                continue;
            }
            for (Fault fault : kFaults) {
                for (bool onJournal : {false, true}) {
                    for (bool persistent : {false, true}) {
                        Sweep sweep;
                        sweep.op = &op;
                        sweep.mode = modes[m];
                        sweep.fault = fault;
                        sweep.onJournal = onJournal;
                        sweep.persistent = persistent;
                        sweeps.push_back(sweep);
                    }
                }
            }
        }
    }

    const std::string file = dir.file("case.db");
    const long long began = vorda_rel::nowMillis();
    const long long deadline = began + static_cast<long long>(seconds) * 1000;
    Totals totals;
    size_t live = sweeps.size();
    for (long long call = 1; live > 0 && vorda_rel::nowMillis() < deadline; call = nextCall(call)) {
        for (Sweep& sweep : sweeps) {
            if (!sweep.live || vorda_rel::nowMillis() >= deadline) {
                continue;
            }
            nameCase(sweep, call);
            alarm(kCaseAlarmSeconds);
            const int m = sweep.mode == zo::vorda::JOURNAL_WAL ? 1 : 0;
            if (runCase(sweep, call, templates[m], file, totals)) {
                sweep.lastFired = call;
            } else {
                sweep.live = false;
                --live;
            }
            alarm(0);
        }
    }
    vorda_rel::removeDatabase(file);
    vek_host::stopCapture();
    vek_host::useVirtualSleep(false);

    int shown = 0;
    for (const auto& entry : totals.findings) {
        const Finding& finding = entry.second;
        std::string sweepsText;
        for (const std::string& name : finding.sweeps) {
            sweepsText += (sweepsText.empty() ? "" : "; ") + name;
        }
        std::ostringstream text;
        text << entry.first << ": " << finding.cases << " cases in " << finding.sweeps.size()
             << " sweeps (" << sweepsText << "); first: " << finding.example;
        if (finding.fault) {
            ADD_FAILURE() << text.str()
                          << (shown++ < kExamplesWithLines ? "\n" + finding.lines : std::string());
        } else {
            std::cout << text.str().substr(0, 600) << "\n";
        }
    }
    int unreached = 0;
    for (const Sweep& sweep : sweeps) {
        unreached += sweep.lastFired == 0 ? 1 : 0;
    }
    std::ostringstream figures;
    figures << "io faults: " << totals.cases << " cases in "
            << (vorda_rel::nowMillis() - began) / 1000 << " s of " << seconds << " ("
            << sweeps.size() << " sweeps of " << sizeof kOperations / sizeof kOperations[0]
            << " operations x DELETE/WAL x " << sizeof kFaults / sizeof kFaults[0]
            << " faults x db/journal x once/for good, calls 1 to " << totals.highestCall << ", "
            << unreached << " never reached, " << live << " cut by the budget); faults injected:";
    for (int k = 0; k < kKinds; ++k) {
        figures << (k == 0 ? " " : ", ") << kKindNames[k] << " " << totals.faulted[k] << " ("
                << totals.injected[k] << " calls)";
    }
    figures << "; " << totals.wrongSuccesses << " wrong successes, " << totals.filesChanged
            << " files changed by a fault, " << totals.notRecovered
            << " not recovered once the fault cleared, " << totals.unsound << " unsound, "
            << totals.rebuildsAfterFault
            << " rebuilds or repairs begun on a fault; noted: " << totals.repairsOnFault
            << " repairs begun on a fault that recreated nothing, " << totals.shortReadFindings
            << " findings after short reads, " << totals.absorbed << " faults absorbed, "
            << totals.workDespiteFailure << " failures answered for work the engine did, "
            << totals.reopened << " recoveries opened a closed object again, " << totals.sleeps
            << " virtual sleeps of retry loops (" << totals.sleptMicros / 1000000 << " s)";
    vorda_rel::printFigures(figures.str());
    vorda_rel::keepOnFailure(HasFailure(), dir);
}

}  // namespace
