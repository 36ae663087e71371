#include "kept_rows.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "sql_text.h"

namespace zo {
namespace vorda {

namespace {

// The column of a table set aside that holds the rowid of each row (NULL without rowid).
const char* const kRowidColumn = "vorda_kept_rowid";
// The schema name the side file is attached under.
const char* const kSideSchema = "vorda_kept";

// A statement finalised at the end of its scope.
class Statement {
  public:
    Statement() : stmt_(nullptr) {}
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepare(sqlite3* db, const std::string& sql) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
    }
    sqlite3_stmt* get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_;
};

int _exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// The first column of the first row of sql as an integer (0 without a row).
int _integer(sqlite3* db, const std::string& sql, long long& value) {
    value = 0;
    Statement stmt;
    int rc = stmt.prepare(db, sql);
    if (rc != SQLITE_OK) {
        return rc;
    }
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
        value = sqlite3_column_int64(stmt.get(), 0);
        return SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Whether schema (of db) lists a table of this name, matched without regard to ASCII case, in
// has; the engine's answer.
int _hasTable(sqlite3* db, const std::string& schema, const std::string& name, bool& has) {
    long long count = 0;
    const int rc =
        _integer(db,
                 "SELECT count(*) FROM " + quotedIdentifier(schema) +
                     ".sqlite_master WHERE type = 'table' AND name = " + quotedLiteral(name) +
                     " COLLATE NOCASE",
                 count);
    has = rc == SQLITE_OK && count > 0;
    return rc;
}

struct Column {
    std::string name;
    std::string type;
    int pk;
};

// The columns of schema.table, in their order.
int _columns(sqlite3* db, const std::string& schema, const std::string& table,
             std::vector<Column>& columns) {
    columns.clear();
    Statement stmt;
    int rc = stmt.prepare(
        db, "PRAGMA " + quotedIdentifier(schema) + ".table_info(" + quotedIdentifier(table) + ")");
    if (rc != SQLITE_OK) {
        return rc;
    }
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(stmt.get(), 1);
        const unsigned char* type = sqlite3_column_text(stmt.get(), 2);
        columns.push_back(Column{name != nullptr ? reinterpret_cast<const char*>(name) : "",
                                 type != nullptr ? reinterpret_cast<const char*>(type) : "",
                                 sqlite3_column_int(stmt.get(), 5)});
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Whether rc, an answer of the engine reading a file, is its verdict on the file's content
// (damaged, or no database at all), as opposed to a failure of the reading itself (an I/O
// error, no memory, a lock), which says nothing of what the file holds: rows are then not given
// up, and nothing is set aside or removed.
bool _damaged(int rc) {
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

// Whether schema.table has a rowid (it is no WITHOUT ROWID table), in has; the engine's
// answer, SQLITE_OK also when it has none.
int _hasRowid(sqlite3* db, const std::string& schema, const std::string& table, bool& has) {
    Statement stmt;
    const int rc = stmt.prepare(db, "SELECT rowid FROM " + quotedIdentifier(schema) + "." +
                                        quotedIdentifier(table) + " LIMIT 0");
    has = rc == SQLITE_OK;
    return rc == SQLITE_OK || (rc & 0xff) == SQLITE_ERROR ? SQLITE_OK : rc;
}

// The column of columns that is the rowid itself (the single INTEGER PRIMARY KEY), or "".
std::string _rowidAlias(const std::vector<Column>& columns) {
    const Column* key = nullptr;
    for (const Column& column : columns) {
        if (column.pk > 0) {
            if (key != nullptr) {
                return std::string();
            }
            key = &column;
        }
    }
    return key != nullptr && strcasecmp(key->type.c_str(), "INTEGER") == 0 ? key->name
                                                                           : std::string();
}

const Column* _named(const std::vector<Column>& columns, const std::string& name) {
    for (const Column& column : columns) {
        if (strcasecmp(column.name.c_str(), name.c_str()) == 0) {
            return &column;
        }
    }
    return nullptr;
}

// The rows of a table on db from a rowid on, in rowid order ("rowid >= from"); the statement is
// reset before every seek.
struct RowScan {
    sqlite3_stmt* select;
    int seek(sqlite3_int64 from) {
        sqlite3_reset(select);
        sqlite3_bind_int64(select, 1, from);
        return sqlite3_step(select);
    }
};

void _appendRange(std::string& lost, sqlite3_int64 from, const char* to) {
    char text[64];
    snprintf(text, sizeof text, "%s%lld-%s", lost.empty() ? "" : ", ", static_cast<long long>(from),
             to);
    lost += text;
}

void _appendRange(std::string& lost, sqlite3_int64 from, sqlite3_int64 to) {
    char last[32];
    snprintf(last, sizeof last, "%lld", static_cast<long long>(to));
    _appendRange(lost, from, last);
}

// Reads every row of the table behind scan into insert, seeking past damaged ranges. The side
// file's result code (a damaged range is no failure: it is recorded in r.lost).
int _readAround(RowScan scan, sqlite3_stmt* insert, int columns, KeptRows& r) {
    sqlite3_int64 after = LLONG_MIN;
    bool begun = false;  // a row was read or a damaged range found
    int rc = scan.seek(after);
    for (;;) {
        while (rc == SQLITE_ROW) {
            after = sqlite3_column_int64(scan.select, 0);
            begun = true;
            for (int i = 0; i <= columns; ++i) {
                sqlite3_bind_value(insert, i + 1, sqlite3_column_value(scan.select, i));
            }
            const int inserted = sqlite3_step(insert);
            sqlite3_reset(insert);
            if (inserted != SQLITE_DONE) {
                return inserted;
            }
            ++r.read;
            rc = sqlite3_step(scan.select);
        }
        if (rc == SQLITE_DONE) {
            return SQLITE_OK;
        }
        if (!_damaged(rc)) {
            return rc;
        }
        // Damage after the last row read. Seek ever further beyond it until rows come again,
        // then back towards the damage, so that no readable row after it is given up.
        sqlite3_int64 bad = after;   // the largest rowid known to seek into the damage
        sqlite3_int64 good = after;  // a rowid from which the seek works, once found
        bool found = false;
        for (sqlite3_int64 width = 1; !found; width *= 2) {
            if (after > LLONG_MAX - width || width > (LLONG_MAX >> 1)) {
                break;
            }
            rc = scan.seek(after + width);
            if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
                good = after + width;
                found = true;
            } else if (_damaged(rc)) {
                bad = after + width;
            } else {
                return rc;
            }
        }
        if (!found) {
            if (!begun) {
                r.skipped = "it cannot be read at all";
            }
            _appendRange(r.lost, after == LLONG_MIN ? LLONG_MIN : after + 1, "end");
            return SQLITE_OK;
        }
        while (good - bad > 1) {
            const sqlite3_int64 middle = bad + (good - bad) / 2;
            const int probe = scan.seek(middle);
            if (probe == SQLITE_ROW || probe == SQLITE_DONE) {
                good = middle;
            } else if (_damaged(probe)) {
                bad = middle;
            } else {
                return probe;
            }
        }
        rc = scan.seek(good);
        begun = true;
        const sqlite3_int64 from = after == LLONG_MIN ? LLONG_MIN : after + 1;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            return rc;  // the seek worked a moment ago: this says nothing of the rows
        }
        if (rc == SQLITE_DONE) {
            // Nothing readable comes after the damage.
            _appendRange(r.lost, from, "end");
            return SQLITE_OK;
        }
        _appendRange(r.lost, from, sqlite3_column_int64(scan.select, 0) - 1);
    }
}

// Sets one kept table of db aside into side (a new table named aside there).
int _salvageTable(sqlite3* db, sqlite3* side, KeptRows& r) {
    Statement select;
    const int prepared =
        select.prepare(db, "SELECT rowid, * FROM main." + quotedIdentifier(r.table) +
                               " WHERE rowid >= ?1 ORDER BY rowid");
    if (prepared != SQLITE_OK) {
        // No rowid to read it by (WITHOUT ROWID), or a schema the damage made unreadable.
        if ((prepared & 0xff) != SQLITE_ERROR && !_damaged(prepared)) {
            return prepared;
        }
        r.skipped = std::string("it cannot be read by rowid: ") + sqlite3_errmsg(db);
        return SQLITE_OK;
    }
    const int columns = sqlite3_column_count(select.get()) - 1;
    std::string create = "CREATE TABLE " + quotedIdentifier(r.aside) + "(" + kRowidColumn;
    std::string values = "?1";
    for (int i = 1; i <= columns; ++i) {
        const char* name = sqlite3_column_name(select.get(), i);
        create += ", " + quotedIdentifier(name != nullptr ? name : "");
        values += ", ?" + std::to_string(i + 1);
    }
    int rc = _exec(side, create + ")");
    Statement insert;
    if (rc == SQLITE_OK) {
        rc = insert.prepare(side,
                            "INSERT INTO " + quotedIdentifier(r.aside) + " VALUES(" + values + ")");
    }
    if (rc == SQLITE_OK) {
        rc = _readAround(RowScan{select.get()}, insert.get(), columns, r);
    }
    return rc;
}

// Syncs the folder of path, so that a file just made there survives a power cut.
void _syncFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

std::string keptRowsFile(const std::string& path) {
    return path + "-kept";
}

namespace {

// Whether the engine's answer rc, met reading a side file's state, says the file holds no state:
// one whose writing ended before its state was committed (no state table, or no row in it) or
// one the engine does not read as a database. Every other failure says nothing of the file.
bool _noStateIn(int rc) {
    return rc == SQLITE_ERROR || rc == SQLITE_DONE || _damaged(rc);
}

// The state a handle of an existing side file reads: unfinished when the file holds no
// committed state, unreadable when the read failed otherwise.
SideFile _stateOf(sqlite3* side) {
    Statement stmt;
    int rc = stmt.prepare(side, "SELECT state FROM vorda_kept_state");
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt.get());
    }
    if (rc != SQLITE_ROW) {
        return _noStateIn(rc) ? SideFile::unfinished : SideFile::unreadable;
    }
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    const std::string value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    return value == "salvaged"    ? SideFile::salvaged
           : value == "committed" ? SideFile::committed
                                  : SideFile::unfinished;
}

// Whether a file is at path: 1, 0, or -1 when that could not be found out.
int _fileAt(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) {
        return 1;
    }
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

}  // namespace

SideFile sideFileState(const std::string& sidePath) {
    const int there = _fileAt(sidePath);
    if (there <= 0) {
        return there == 0 ? SideFile::none : SideFile::unreadable;
    }
    sqlite3* side = nullptr;
    const int rc = sqlite3_open_v2(sidePath.c_str(), &side, SQLITE_OPEN_READWRITE, nullptr);
    SideFile state;
    if (rc == SQLITE_OK) {
        state = _stateOf(side);
    } else {
        state = _damaged(rc) ? SideFile::unfinished : SideFile::unreadable;
    }
    sqlite3_close(side);
    return state;
}

int markSideFileCommitted(const std::string& sidePath) {
    sqlite3* side = nullptr;
    int rc = sqlite3_open_v2(sidePath.c_str(), &side, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        rc = _exec(side, "UPDATE vorda_kept_state SET state = 'committed'");
    }
    sqlite3_close(side);
    return rc;
}

// The file is removed under its exclusive lock, taken without waiting: a master setting rows
// aside holds the side file's write lock from its creation until every row is there, and its
// rebuild then empties the database on the strength of them. The state is read again under
// the lock. A file the engine cannot read as a database holds no rows anybody can use.
int removeSideFile(const std::string& sidePath, bool keepSalvaged) {
    const std::string journal = sidePath + "-journal";
    const int sideThere = _fileAt(sidePath);
    const int journalThere = _fileAt(journal);
    if (sideThere == 0 && journalThere == 0) {
        return SQLITE_OK;
    }
    if (sideThere < 0 || journalThere < 0) {
        return SQLITE_IOERR_ACCESS;
    }
    sqlite3* side = nullptr;
    int rc = SQLITE_OK;  // only a journal is left: no rows without the file
    if (sideThere == 1) {
        rc = sqlite3_open_v2(sidePath.c_str(), &side, SQLITE_OPEN_READWRITE, nullptr);
    }
    if (side != nullptr && rc == SQLITE_OK) {
        rc = _exec(side, "BEGIN EXCLUSIVE");
        if (_damaged(rc)) {
            rc = SQLITE_OK;
        } else if (rc == SQLITE_OK && keepSalvaged) {
            const SideFile state = _stateOf(side);
            rc = state == SideFile::salvaged     ? SQLITE_BUSY
                 : state == SideFile::unreadable ? SQLITE_IOERR_READ
                                                 : SQLITE_OK;
        }
    }
    for (const std::string& file : {journal, sidePath}) {
        if (rc == SQLITE_OK && unlink(file.c_str()) != 0 && errno != ENOENT) {
            rc = SQLITE_IOERR_DELETE;
        }
    }
    sqlite3_close(side);  // the lock goes with the handle, after the names
    if (rc == SQLITE_OK) {
        _syncFolder(sidePath);
    }
    return rc;
}

int setKeptRowsAside(sqlite3* db, const std::vector<std::string>& tables,
                     std::vector<KeptRows>& report) {
    report.clear();
    for (const std::string& table : tables) {
        bool listed = false;
        int rc = _hasTable(db, "main", table, listed);
        if (rc != SQLITE_OK) {
            return rc;
        }
        if (!listed) {
            continue;
        }
        KeptRows r;
        r.table = table;
        r.aside = "vorda_kept_" + std::to_string(report.size() + 1);
        const std::string from = " FROM main." + quotedIdentifier(table);
        const std::string into = "CREATE TEMP TABLE " + quotedIdentifier(r.aside) + " AS SELECT ";
        bool rowid = false;
        rc = _hasRowid(db, "main", table, rowid);
        if (rc == SQLITE_OK) {
            rc =
                _exec(db, into + (rowid ? "rowid" : "NULL") + " AS " + kRowidColumn + ", *" + from);
        }
        if (rc == SQLITE_OK) {
            rc = _integer(db, "SELECT count(*) FROM temp." + quotedIdentifier(r.aside), r.read);
        }
        if (rc != SQLITE_OK) {
            return rc;
        }
        report.push_back(r);
    }
    return SQLITE_OK;
}

int salvageKeptRows(sqlite3* db, const std::string& sidePath,
                    const std::vector<std::string>& tables, std::vector<KeptRows>& report) {
    report.clear();
    // A side file that another master is writing, or whose rows are due in the rebuilt file,
    // stays: this rebuild then waits for the next attempt.
    if (removeSideFile(sidePath, true) != SQLITE_OK) {
        return SQLITE_BUSY;
    }
    sqlite3* side = nullptr;
    int rc = sqlite3_open_v2(sidePath.c_str(), &side, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    if (rc == SQLITE_OK) {
        // Durable once committed: the file is emptied on the strength of it.
        rc = _exec(side,
                   "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; BEGIN;"
                   "CREATE TABLE vorda_kept_state(state TEXT);"
                   "INSERT INTO vorda_kept_state VALUES('reading');"
                   "CREATE TABLE vorda_kept_tables(name TEXT, aside TEXT, rows INTEGER, lost TEXT,"
                   " skipped TEXT);");
    }
    for (const std::string& table : tables) {
        if (rc != SQLITE_OK) {
            break;
        }
        KeptRows r;
        r.table = table;
        r.aside = "kept_" + std::to_string(report.size() + 1);
        long long listed = 0;
        const int asked =
            _integer(db,
                     "SELECT count(*) FROM main.sqlite_master WHERE type = 'table' AND name = " +
                         quotedLiteral(table) + " COLLATE NOCASE",
                     listed);
        if (asked != SQLITE_OK && !_damaged(asked)) {
            rc = asked;
            break;
        }
        if (asked != SQLITE_OK) {
            r.skipped = std::string("the file's schema cannot be read: ") + sqlite3_errmsg(db);
        } else if (listed == 0) {
            continue;
        } else {
            rc = _salvageTable(db, side, r);
        }
        if (rc == SQLITE_OK) {
            Statement record;
            rc = record.prepare(side, "INSERT INTO vorda_kept_tables VALUES(?1, ?2, ?3, ?4, ?5)");
            if (rc == SQLITE_OK) {
                sqlite3_bind_text(record.get(), 1, r.table.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(record.get(), 2, r.aside.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_int64(record.get(), 3, r.read);
                sqlite3_bind_text(record.get(), 4, r.lost.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(record.get(), 5, r.skipped.c_str(), -1, SQLITE_STATIC);
                rc = sqlite3_step(record.get()) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(side);
            }
        }
        report.push_back(r);
    }
    if (rc == SQLITE_OK) {
        rc = _exec(side, "UPDATE vorda_kept_state SET state = 'salvaged'; COMMIT;");
    }
    sqlite3_close(side);
    // The rows count only where the next attempt finds them: in the file at the path, which
    // another master may have removed before this one took its lock.
    if (rc == SQLITE_OK && sideFileState(sidePath) != SideFile::salvaged) {
        rc = SQLITE_BUSY;
    }
    if (rc == SQLITE_OK) {
        _syncFolder(sidePath);
    } else {
        removeSideFile(sidePath, true);
    }
    return rc;
}

int attachSideFile(sqlite3* db, const std::string& sidePath, std::vector<KeptRows>& report) {
    report.clear();
    Statement attach;
    int rc = attach.prepare(db, std::string("ATTACH DATABASE ?1 AS ") + kSideSchema);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(attach.get(), 1, sidePath.c_str(), -1, SQLITE_STATIC);
        rc = sqlite3_step(attach.get()) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
    }
    Statement tables;
    if (rc == SQLITE_OK) {
        rc = tables.prepare(db, std::string("SELECT name, aside, rows, lost, skipped FROM ") +
                                    kSideSchema + ".vorda_kept_tables");
    }
    if (rc != SQLITE_OK) {
        return rc;
    }
    while ((rc = sqlite3_step(tables.get())) == SQLITE_ROW) {
        auto text = [&tables](int column) {
            const unsigned char* value = sqlite3_column_text(tables.get(), column);
            return std::string(value != nullptr ? reinterpret_cast<const char*>(value) : "");
        };
        KeptRows r;
        r.table = text(0);
        r.aside = text(1);
        r.read = sqlite3_column_int64(tables.get(), 2);
        r.lost = text(3);
        r.skipped = text(4);
        report.push_back(r);
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void detachSideFile(sqlite3* db) {
    _exec(db, std::string("DETACH DATABASE ") + kSideSchema);
}

int copyKeptRowsBack(sqlite3* db, bool fromSideFile, std::vector<KeptRows>& report) {
    const std::string schema = fromSideFile ? kSideSchema : "temp";
    for (KeptRows& r : report) {
        if (!r.skipped.empty()) {
            continue;
        }
        std::vector<Column> target;
        std::vector<Column> source;
        int rc = _columns(db, "main", r.table, target);
        if (rc == SQLITE_OK) {
            rc = _columns(db, schema, r.aside, source);
        }
        if (rc != SQLITE_OK) {
            return rc;
        }
        if (target.empty()) {
            r.skipped = "the new schema has no such table";
            continue;
        }
        // By column name; the rowid goes along unless a column of both is the rowid itself.
        std::string into;
        std::string from;
        const std::string alias = _rowidAlias(target);
        bool rowid = false;
        rc = _hasRowid(db, "main", r.table, rowid);
        if (rc != SQLITE_OK) {
            return rc;
        }
        if (rowid && (alias.empty() || _named(source, alias) == nullptr)) {
            into = "rowid";
            from = kRowidColumn;
        }
        int common = 0;
        for (const Column& column : target) {
            const Column* match = _named(source, column.name);
            if (match == nullptr || strcasecmp(match->name.c_str(), kRowidColumn) == 0) {
                continue;
            }
            into += (into.empty() ? "" : ", ") + quotedIdentifier(column.name);
            from += (from.empty() ? "" : ", ") + quotedIdentifier(match->name);
            ++common;
        }
        if (common > 0) {
            rc = _exec(db, "INSERT OR IGNORE INTO main." + quotedIdentifier(r.table) + "(" + into +
                               ") SELECT " + from + " FROM " + quotedIdentifier(schema) + "." +
                               quotedIdentifier(r.aside) + " ORDER BY " + kRowidColumn);
            if (rc != SQLITE_OK) {
                return rc;
            }
            r.kept = sqlite3_changes(db);
        }
    }
    if (!fromSideFile) {
        for (const KeptRows& r : report) {
            _exec(db, "DROP TABLE IF EXISTS temp." + quotedIdentifier(r.aside));
        }
    }
    return SQLITE_OK;
}

}  // namespace vorda
}  // namespace zo
