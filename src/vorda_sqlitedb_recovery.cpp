// The engine wrapper's error handling and the rebuilds and repair of the file.
//
// What may destroy rows, and when: a version change rebuilds the file in one exclusive
// transaction (rebuildReadableInt); a corrupt file or one that is not a database is emptied only
// by the master, on the engine's verdict asked again under the file's lock, and through the
// engine (razeInt): its backup API writes an empty database over the file, taking the locks as
// every writer does, and only a file whose header is not a database at all is truncated, through
// the engine's own file handle while it holds the exclusive lock. A WAL or shared-memory file is
// never deleted (other processes may have it mapped; the engine discards a WAL beside an empty
// file itself), and a rollback journal only once the file it belongs to was emptied. Every
// other failure (busy, locked, an I/O error, no memory) leaves the file as it is and is
// reported, so that the caller can try again later.

#include <string.h>

#include <string>
#include <vector>

#include "kept_rows.h"
#include "log.h"
#include "sql_text.h"
#include "sqlitedb_internal.h"
#include "strunc.h"
#include "vorda/sqlitedb.h"
#include "vorda/types.h"

namespace zo {
namespace vorda {

namespace {

// One hour, as on every handle (restored after the razing backup, which waits for nobody).
const int kBusyTimeoutMs = 3600000;

// Marks a rebuild or repair as running for the life of the object: corruption that its own
// statements meet is reported to it instead of starting another rebuild from inside it.
class RebuildScope {
  public:
    explicit RebuildScope(int& depth) : depth_(depth) { ++depth_; }
    ~RebuildScope() { --depth_; }
    RebuildScope(const RebuildScope&) = delete;
    RebuildScope& operator=(const RebuildScope&) = delete;

  private:
    int& depth_;
};

// The statement's SQL as the "failed" line of the error handler shows it; only built when that
// line is written.
std::string _failedSql(sqlite3_stmt* stmt) {
    if (stmt == nullptr) {
        return "[no stmt]";
    }
    const char* sql = sqlite3_sql(stmt);
    return sql != nullptr ? _strunc(sql) : std::string("[no cmd]");
}

// The library's code for an engine result, as the error handler maps it, without its actions.
int _libraryCode(int rc) {
    switch (rc) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return 0;
        case SQLITE_LOCKED:
            return VORDA_ERR_LOCKED;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return VORDA_ERR_CORRUPT;
        case SQLITE_FULL:
            return VORDA_ERR_FULL;
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            return VORDA_ERR_SCHEMA;
        case SQLITE_MISUSE:
            return VORDA_ERR_MISUSE;
        default:
            return VORDA_ERR_FAILED;
    }
}

// The first column of the first row of sql on handle as text (empty without a row), with text
// bound to its first parameter when given. The engine's result code. For the wrapper's own
// questions under its mutex, inside its own transactions: no busy retry, no error handling.
int _firstCell(sqlite3* handle, const char* sql, const std::string* text, std::string& cell) {
    cell.clear();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        return rc;
    }
    if (text != nullptr) {
        sqlite3_bind_text(stmt, 1, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
    }
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const unsigned char* value = sqlite3_column_text(stmt, 0);
        cell.assign(value != nullptr ? reinterpret_cast<const char*>(value) : "");
        rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    return rc;
}

// Whether the schema table lists a table of this name, or with viewsToo a table or view (the
// engine matches names without regard to ASCII case). The engine's result code; exists is set
// only on success.
int _tableListed(sqlite3* handle, const std::string& name, bool& exists, bool viewsToo = true) {
    std::string count;
    const int rc = _firstCell(handle,
                              viewsToo ? "SELECT count(*) FROM sqlite_master WHERE type IN "
                                         "('table', 'view') AND name = ?1 COLLATE NOCASE"
                                       : "SELECT count(*) FROM sqlite_master WHERE type = "
                                         "'table' AND name = ?1 COLLATE NOCASE",
                              &name, count);
    if (rc == SQLITE_OK) {
        exists = count != "0" && !count.empty();
    }
    return rc;
}

// "DROP ... IF EXISTS" statements for every table and view of the file (the engine's own
// sqlite_ tables excepted). The engine's result code.
int _dropEverything(sqlite3* handle, std::string& drops) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(handle,
                                "SELECT type, name FROM sqlite_master WHERE type IN ('table', "
                                "'view') AND substr(name, 1, 7) <> 'sqlite_'",
                                -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        return rc;
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* type = sqlite3_column_text(stmt, 0);
        const unsigned char* name = sqlite3_column_text(stmt, 1);
        drops +=
            type != nullptr && type[0] == 'v' ? "DROP VIEW IF EXISTS " : "DROP TABLE IF EXISTS ";
        drops += quotedIdentifier(name != nullptr ? reinterpret_cast<const char*>(name) : "");
        drops += ';';
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Whether the first 100 bytes of a file of size bytes are a database header the engine opens:
// the magic text, file format versions it can write, the fixed payload fractions, a valid page
// size, and, where the header's page count is in force (its "valid for" number equals the change
// counter), no more pages than the file holds. A file cut short fails the last test: the engine
// calls it corrupt and will not even start a transaction on it.
bool _isOpenableHeader(const unsigned char* header, sqlite3_int64 size) {
    static const char kMagic[] = "SQLite format 3";
    if (memcmp(header, kMagic, sizeof kMagic) != 0 || header[18] > 2 || header[19] > 2 ||
        header[21] != 64 || header[22] != 32 || header[23] != 32) {
        return false;
    }
    const unsigned pageSize = (static_cast<unsigned>(header[16]) << 8) | header[17];
    if (pageSize != 1 && (pageSize < 512 || (pageSize & (pageSize - 1)) != 0)) {
        return false;
    }
    auto word = [header](int at) {
        return (static_cast<unsigned>(header[at]) << 24) |
               (static_cast<unsigned>(header[at + 1]) << 16) |
               (static_cast<unsigned>(header[at + 2]) << 8) | header[at + 3];
    };
    const sqlite3_int64 bytesPerPage = pageSize == 1 ? 65536 : pageSize;
    const bool countInForce = word(92) == word(24) && word(28) != 0;
    return !countInForce || static_cast<sqlite3_int64>(word(28)) * bytesPerPage <= size;
}

// Empties a file the engine will not write (its content is not a database, or it is cut short),
// through handle's own file, holding its exclusive lock: no other connection of any process
// reads or writes it meanwhile, and one that has it open in write-ahead-log mode keeps a lock
// that makes this give up. The header is read again under the lock, and a file that has become
// one the engine opens (another master rebuilt it) is left alone: kSound. Its rollback journal
// goes only after the truncate succeeded. The engine's result code otherwise.
const int kSound = -1;
int _truncateUnwritable(sqlite3* handle, const std::string& path) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr) {
        return SQLITE_CANTOPEN;
    }
    const sqlite3_io_methods& io = *file->pMethods;
    int rc = io.xLock(file, SQLITE_LOCK_SHARED);
    if (rc == SQLITE_OK) {
        rc = io.xLock(file, SQLITE_LOCK_RESERVED);
    }
    if (rc == SQLITE_OK) {
        rc = io.xLock(file, SQLITE_LOCK_EXCLUSIVE);
    }
    sqlite3_int64 size = 0;
    if (rc == SQLITE_OK) {
        rc = io.xFileSize(file, &size);
    }
    if (rc == SQLITE_OK && size >= 100) {
        unsigned char header[100];
        rc = io.xRead(file, header, sizeof header, 0);
        if (rc == SQLITE_OK && _isOpenableHeader(header, size)) {
            rc = kSound;
        }
    }
    if (rc == SQLITE_OK && size > 0) {
        rc = io.xTruncate(file, 0);
        if (rc == SQLITE_OK) {
            rc = io.xSync(file, SQLITE_SYNC_NORMAL);
        }
    }
    if (rc == SQLITE_OK) {
        sqlite3_vfs* vfs = nullptr;
        sqlite3_file_control(handle, "main", SQLITE_FCNTL_VFS_POINTER, &vfs);
        const std::string journal = path + "-journal";
        int exists = 0;
        if (vfs != nullptr &&
            vfs->xAccess(vfs, journal.c_str(), SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK &&
            exists != 0) {
            rc = vfs->xDelete(vfs, journal.c_str(), 1);
        }
    }
    io.xUnlock(file, SQLITE_LOCK_NONE);
    return rc;
}

// Writes an empty database with handle's page size over the file through the engine's backup
// API, which takes the file's locks as every writer does and writes through its journal. It
// waits for nobody: a connection that holds a lock now may be a master that has just rebuilt
// the file, so a busy file stays as it is. The engine's result code.
int _overwriteWithEmpty(sqlite3* handle) {
    std::string pageSize;
    _firstCell(handle, "PRAGMA page_size", nullptr, pageSize);
    sqlite3* empty = nullptr;
    int rc =
        sqlite3_open_v2(":memory:", &empty, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK && !pageSize.empty()) {
        // The page size takes effect with the first page, which setting the user version makes.
        rc = sqlite3_exec(empty,
                          ("PRAGMA page_size = " + pageSize + "; PRAGMA user_version = 0;").c_str(),
                          nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 0);
        sqlite3_backup* backup = sqlite3_backup_init(handle, "main", empty, "main");
        if (backup == nullptr) {
            rc = sqlite3_errcode(handle);
        } else {
            rc = sqlite3_backup_step(backup, -1);
            const int finished = sqlite3_backup_finish(backup);
            rc = rc == SQLITE_DONE ? finished : rc;
        }
        sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    }
    sqlite3_close(empty);
    if (rc == SQLITE_OK) {
        // No frame of the old content may stay behind in a write-ahead log.
        sqlite3_exec(handle, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    }
    return rc;
}

}  // namespace

int SQLiteDB::doErrorHandling(int rc, sqlite3_stmt* stmt, krGuard& guard) {
    VLOG(LOG_TRACE, "[%d %p] Called, %d %p.", threadId(), static_cast<void*>(this), rc,
         static_cast<void*>(stmt));
    switch (rc) {
        case SQLITE_OK:
        case SQLITE_DONE:
            return 0;
        case SQLITE_LOCKED:
            VLOG(LOG_FAILURE, "[%d %p] %p %s, locked.", threadId(), static_cast<void*>(this),
                 static_cast<void*>(stmt), dbFile_.c_str());
            return VORDA_ERR_LOCKED;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: {
            if (rebuildDepth_ > 0) {
                // The rebuild's own statements met the corruption: the rebuild under way
                // reports its failure; starting another one from here could not end.
                VLOG(LOG_FAILURE, "%d %p %s %s, corrupt during rebuild, not rebuilding again.", rc,
                     static_cast<void*>(stmt), dbFile_.c_str(), sqlite3_errmsg(db_));
                return VORDA_ERR_CORRUPT;
            }
            if (!master_) {
                // Only the master rebuilds: another client's schema may be older than the
                // file's, and rebuilding from it would undo an upgrade.
                VLOG(LOG_FAILURE, "%d %p %s %s, corrupt; left for the master to rebuild.", rc,
                     static_cast<void*>(stmt), dbFile_.c_str(), sqlite3_errmsg(db_));
                return VORDA_ERR_CORRUPT;
            }
            VLOG(LOG_FAILURE, "%d %p %s %s, rebuilding.", rc, static_cast<void*>(stmt),
                 dbFile_.c_str(), sqlite3_errmsg(db_));
            int result = rebuildDBInt(guard);
            VLOG(LOG_ALWAYS, "Result of rebuilding %s: %d.", dbFile_.c_str(), result);
            return VORDA_ERR_CORRUPT;
        }
        case SQLITE_FULL: {
            const char* sql = stmt != nullptr ? sqlite3_sql(stmt) : nullptr;
            VLOG(LOG_FAILURE, "[%d %p] %d %p %s, db full, stmt %s.", threadId(),
                 static_cast<void*>(this), rc, static_cast<void*>(stmt), dbFile_.c_str(),
                 sql != nullptr ? sql : "");
            reportFullInt();
            return VORDA_ERR_FULL;
        }
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA: {
            VLOG(LOG_FAILURE, "[%d %p] %d %p %s %s, reopen.", threadId(), static_cast<void*>(this),
                 rc, static_cast<void*>(stmt), dbFile_.c_str(), sqlite3_errmsg(db_));
            // Created again only by the master, as at the first open.
            if (reopenHandleInt(true, guard) != SQLITE_OK) {
                VLOG(LOG_FAILURE, "[%d %p] reopen failed.", threadId(), static_cast<void*>(this));
            }
            return VORDA_ERR_SCHEMA;
        }
        case SQLITE_MISUSE: {
            const char* sql = stmt != nullptr ? sqlite3_sql(stmt) : nullptr;
            VLOG(LOG_WARNING, "[%d %p] %d %p %s %s, misuse.", threadId(), static_cast<void*>(this),
                 rc, static_cast<void*>(stmt), dbFile_.c_str(), sql != nullptr ? sql : "");
            return VORDA_ERR_MISUSE;
        }
        default:
            VLOG(LOG_FAILURE, "[%d %p] %d %p %s %s %s, failed.", threadId(),
                 static_cast<void*>(this), rc, static_cast<void*>(stmt), dbFile_.c_str(),
                 sqlite3_errmsg(db_), _failedSql(stmt).c_str());
            return VORDA_ERR_FAILED;
    }
}

bool SQLiteDB::holdsSchemaInt(int version, const std::vector<std::string>& tables, int& rc,
                              krGuard&) {
    std::string stored;
    rc = _libraryCode(_firstCell(db_, "PRAGMA user_version", nullptr, stored));
    if (rc != 0 || stored != std::to_string(version)) {
        return false;
    }
    for (const std::string& table : tables) {
        bool exists = false;
        rc = _libraryCode(_tableListed(db_, table, exists));
        if (rc != 0 || !exists) {
            return false;
        }
    }
    return true;
}

int SQLiteDB::razeInt(bool salvage, krGuard&) {
    // The engine's verdict, asked again now: another master may have rebuilt the file since the
    // corruption was met, and its clients may have committed rows to it.
    std::string verdict;
    const int checked = _firstCell(db_, "PRAGMA integrity_check(1)", nullptr, verdict);
    if (checked == SQLITE_OK && verdict == "ok") {
        return kFileSound;
    }
    if (checked != SQLITE_OK && checked != SQLITE_CORRUPT && checked != SQLITE_NOTADB) {
        return _libraryCode(checked);
    }
    const bool salvaging = salvage && !schemaFacts_.kept.empty();
    if (salvaging) {
        // What the engine can still read of the kept tables, set aside and synced before the
        // file is emptied; without it nothing is emptied.
        std::vector<KeptRows> aside;
        const int saved = salvageKeptRows(db_, keptRowsFile(dbFile_), schemaFacts_.kept, aside);
        if (saved != SQLITE_OK) {
            VLOG(LOG_FAILURE, "cannot set the kept rows of %s aside: %d (%s).", dbFile_.c_str(),
                 saved, sqlite3_errstr(saved));
            return _libraryCode(saved) < 0 ? _libraryCode(saved) : VORDA_ERR_FAILED;
        }
    }
    int rc = SQLITE_NOTADB;
    if (checked != SQLITE_NOTADB) {
        rc = _overwriteWithEmpty(db_);
    }
    // Not a database, or one the engine will not start a transaction on (cut short).
    if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) {
        rc = _truncateUnwritable(db_, dbFile_);
    }
    return rc == kSound ? kFileSound : _libraryCode(rc);
}

int SQLiteDB::rebuildDBInt(krGuard& guard) {
    if (schemaText_.empty()) {
        VLOG(LOG_WARNING, "no schema available to rebuild database '%s'", dbFile_.c_str());
        return VORDA_ERR_SCHEMA;
    }
    RebuildScope scope(rebuildDepth_);
    VLOG(LOG_WARNING, "try to rebuild the database '%s'", dbFile_.c_str());
    // A new handle: no statement, transaction or cached page of the damaged file is left on it.
    int rc = reopenHandleInt(false, guard);
    if (rc != SQLITE_OK) {
        VLOG(LOG_FAILURE, "sqlite3_open for '%s' returned %s", dbFile_.c_str(),
             openFailureText(rc).c_str());
        return VORDA_ERR_FAILED;
    }
    // Rows set aside by an interrupted rebuild are what this one keeps: the file may have been
    // emptied since they were read.
    const std::string side = keptRowsFile(dbFile_);
    SideFile state = sideFileState(side);
    if (state == SideFile::unreadable) {
        // Its rows may be what this file is owed: nothing is emptied until it can be read.
        VLOG(LOG_FAILURE, "cannot read the state of %s; %s left as it is.", side.c_str(),
             dbFile_.c_str());
        return VORDA_ERR_FAILED;
    }
    if (state == SideFile::unfinished || state == SideFile::committed) {
        // One another master is still writing stays, and this rebuild's salvage then refuses.
        removeSideFile(side, true);
        state = SideFile::none;
    }
    const bool salvaging = state != SideFile::salvaged;
    rc = razeInt(salvaging, guard);
    if (rc == kFileSound) {
        const SideFile after = sideFileState(side);
        if (after != SideFile::salvaged && after != SideFile::unreadable) {
            VLOG(LOG_ALWAYS, "%s reads as sound now; left as it is.", dbFile_.c_str());
            applySettingsInt(guard);
            return 0;
        }
    }
    const int emptied = rc;
    // Again a new handle, which reads the file afresh.
    rc = reopenHandleInt(false, guard);
    if (rc != SQLITE_OK) {
        VLOG(LOG_FAILURE, "sqlite3_open for '%s' returned %s", dbFile_.c_str(),
             openFailureText(rc).c_str());
        // The schema of a file known to be emptied is built once the handle opens.
        schemaOwed_ = emptied == 0;
        return VORDA_ERR_FAILED;
    }
    if (emptied < 0) {
        // An I/O error can end the emptying after the engine committed the empty database (the
        // truncation of the pages it no longer uses failed, say). Such a file holds nothing more
        // to keep and is built as an emptied one; any other stays as it is for the next attempt.
        std::string tables;
        if (_firstCell(db_, "SELECT count(*) FROM sqlite_master", nullptr, tables) != SQLITE_OK ||
            tables != "0") {
            VLOG(LOG_FAILURE, "cannot empty %s: %d; left as it is.", dbFile_.c_str(), emptied);
            if (salvaging) {
                // The file goes on being written where it can be: rows set aside now would be
                // stale by the next attempt, which reads them afresh.
                removeSideFile(side, false);
            }
            applySettingsInt(guard);
            return emptied;
        }
        VLOG(LOG_ALWAYS, "emptied %s, though the emptying answered %d.", dbFile_.c_str(), emptied);
    } else if (emptied == 0) {
        VLOG(LOG_ALWAYS, "emptied %s.", dbFile_.c_str());
    }
    // Decided again: another master may have built the emptied file meanwhile.
    rc = rebuildReadableInt(true, guard);
    schemaOwed_ = rc < 0;
    return rc;
}

void SQLiteDB::buildOwedSchemaInt(krGuard& guard) {
    VLOG(LOG_ALWAYS, "building the schema of %s, which a rebuild emptied.", dbFile_.c_str());
    const int rc = rebuildReadableInt(true, guard);
    schemaOwed_ = rc < 0;
    VLOG(LOG_ALWAYS, "Result of building the schema of %s: %d.", dbFile_.c_str(), rc);
}

int SQLiteDB::rebuildReadableInt(bool ifOutdated, krGuard& guard) {
    // Up to the first zero byte, as the engine reads it.
    const std::string schema(schemaText_.c_str());
    if (schema.empty()) {
        VLOG(LOG_WARNING, "no schema available to rebuild database '%s'", dbFile_.c_str());
        return VORDA_ERR_SCHEMA;
    }
    const bool outermost = rebuildDepth_ == 0;
    // Rows of kept tables set aside by the rebuild of a damaged file, to be copied back here.
    const std::string side = keptRowsFile(dbFile_);
    const SideFile sideState = master_ ? sideFileState(side) : SideFile::none;
    if (sideState == SideFile::unreadable) {
        // Built without the rows it may hold, the file would lose them: it stays as it is
        // until the side file can be read.
        VLOG(LOG_FAILURE, "cannot read the state of %s; %s left as it is.", side.c_str(),
             dbFile_.c_str());
        return VORDA_ERR_FAILED;
    }
    const bool fromSide = sideState == SideFile::salvaged;
    std::vector<KeptRows> kept;
    bool scriptFailed = false;
    bool heldAlready = false;
    int rc;
    {
        RebuildScope scope(rebuildDepth_);
        closeStatementsInt();
        // The settings run first, as on every new handle: a journal mode cannot change inside
        // the transaction.
        applySettingsInt(guard);
        runCmdInt("PRAGMA foreign_keys = OFF;", guard);
        rc = fromSide ? _libraryCode(attachSideFile(db_, side, kept)) : 0;
        if (rc == 0) {
            rc = runCmdInt("BEGIN EXCLUSIVE;", guard);
        }
        if (rc >= 0) {
            rc = 0;  // the change count of the begin is the handle's last one, not its own
            // Decided again under the lock: another master may have built the file meanwhile,
            // and its clients may have committed rows to it.
            heldAlready = ifOutdated && schemaFacts_.known &&
                          holdsSchemaInt(schemaFacts_.version, schemaFacts_.tables, rc, guard);
            if (rc == 0 && !heldAlready) {
                if (!fromSide && schemaFacts_.known) {
                    rc = _libraryCode(setKeptRowsAside(db_, schemaFacts_.kept, kept));
                }
                std::string drops;
                if (rc == 0) {
                    rc = _libraryCode(_dropEverything(db_, drops));
                }
                if (rc == 0) {
                    rc = runCmdInt(drops + "PRAGMA user_version = 0;", guard, AfterFailure::Stop);
                }
                if (rc >= 0) {
                    rc = runCmdInt(schema, guard, AfterFailure::Stop);
                    scriptFailed = rc < 0;
                }
            }
            // Copied back in the same transaction: the new file has its kept rows, or nothing
            // of the rebuild happened.
            if (rc >= 0 && (fromSide || !heldAlready)) {
                rc = _libraryCode(copyKeptRowsBack(db_, fromSide, kept));
            }
            if (rc >= 0) {
                rc = runCmdInt("COMMIT;", guard);
            }
            if (rc < 0 && sqlite3_get_autocommit(db_) == 0) {
                runCmdInt("ROLLBACK;", guard);
            }
        }
        if (fromSide) {
            detachSideFile(db_);
        }
        runCmdInt("PRAGMA foreign_keys = ON;", guard);
    }
    if (rc == VORDA_ERR_CORRUPT && outermost && master_) {
        return rebuildDBInt(guard);
    }
    if (scriptFailed) {
        VLOG(LOG_WARNING, "cannot create database schema for db %s", dbFile_.c_str());
        return VORDA_ERR_SCHEMA;
    }
    if (rc < 0) {
        VLOG(LOG_WARNING, "cannot rebuild %s: %d; left as it is.", dbFile_.c_str(), rc);
        return rc;
    }
    if (fromSide) {
        // Committed in the rebuilt file: the rows set aside are no longer needed.
        markSideFileCommitted(side);
        removeSideFile(side, false);
    }
    for (const KeptRows& r : kept) {
        if (!r.skipped.empty()) {
            VLOG(LOG_ALWAYS, "rows of %s not kept: %s.", r.table.c_str(), r.skipped.c_str());
        } else if (fromSide) {
            VLOG(LOG_ALWAYS, "kept rows of %s: %lld kept, %lld refused, rowid ranges lost: %s.",
                 r.table.c_str(), r.kept, r.read - r.kept,
                 r.lost.empty() ? "none" : r.lost.c_str());
        } else {
            VLOG(LOG_ALWAYS, "kept rows of %s: %lld kept, %lld refused.", r.table.c_str(), r.kept,
                 r.read - r.kept);
        }
    }
    if (heldAlready) {
        VLOG(LOG_WARNING, "%s holds the schema already; left as it is.", dbFile_.c_str());
    } else {
        VLOG(LOG_WARNING, "rebuilt the database '%s' in place", dbFile_.c_str());
    }
    return 0;
}

int SQLiteDB::checkIntegrity(bool rebuild) {
    VLOG(LOG_TRACE, "[%d %p] Called, %d.", threadId(), static_cast<void*>(this), rebuild ? 1 : 0);
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    std::string verdict;
    const int checked = _firstCell(db_, "PRAGMA quick_check", nullptr, verdict);
    if (checked == SQLITE_OK && verdict == "ok") {
        return 0;
    }
    if (checked != SQLITE_OK && checked != SQLITE_CORRUPT && checked != SQLITE_NOTADB) {
        VLOG(LOG_FAILURE, "quick_check of %s could not run: %d (%s).", dbFile_.c_str(), checked,
             sqlite3_errmsg(db_));
        return _libraryCode(checked);
    }
    VLOG(LOG_FAILURE, "quick_check of %s: %s.", dbFile_.c_str(),
         checked == SQLITE_OK ? verdict.c_str() : sqlite3_errstr(checked));
    if (!rebuild || !master_) {
        return VORDA_ERR_CORRUPT;
    }
    const int rc = rebuildDBInt(guard);
    VLOG(LOG_ALWAYS, "Result of rebuilding %s: %d.", dbFile_.c_str(), rc);
    return rc;
}

void SQLiteDB::finishKeptRowsInt(krGuard& guard) {
    const std::string side = keptRowsFile(dbFile_);
    const SideFile state = sideFileState(side);
    if (state == SideFile::none) {
        return;
    }
    if (state == SideFile::unreadable) {
        VLOG(LOG_FAILURE, "cannot read the state of %s; left as it is.", side.c_str());
        return;
    }
    if (state != SideFile::salvaged) {
        // Never complete, so the file was never emptied on its strength; or copied back already.
        VLOG(LOG_ALWAYS, "removing %s, left by an interrupted rebuild.", side.c_str());
        if (removeSideFile(side, true) != SQLITE_OK) {
            VLOG(LOG_ALWAYS, "%s is in use by another rebuild; left as it is.", side.c_str());
        }
        return;
    }
    if (!schemaFacts_.known || schemaFacts_.kept.empty()) {
        VLOG(LOG_FAILURE,
             "%s holds rows of an interrupted rebuild, but no schema keeps them; "
             "left as it is.",
             side.c_str());
        return;
    }
    VLOG(LOG_ALWAYS, "finishing the rebuild of %s from %s.", dbFile_.c_str(), side.c_str());
    const int rc = rebuildDBInt(guard);
    VLOG(LOG_ALWAYS, "Result of rebuilding %s: %d.", dbFile_.c_str(), rc);
}

int SQLiteDB::createMissingTables(const std::vector<std::pair<std::string, std::string> >& missing,
                                  int version) {
    VLOG(LOG_TRACE, "[%d %p] Called, %d.", threadId(), static_cast<void*>(this),
         static_cast<int>(missing.size()));
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    const bool outermost = rebuildDepth_ == 0;
    int rc;
    {
        RebuildScope scope(rebuildDepth_);
        const bool ownTransaction = sqlite3_get_autocommit(db_) != 0;
        rc = ownTransaction ? runCmdInt("BEGIN EXCLUSIVE;", guard) : 0;
        if (rc >= 0) {
            // Decided again under the lock, as the rebuild does.
            std::string stored;
            rc = _libraryCode(_firstCell(db_, "PRAGMA user_version", nullptr, stored));
            if (rc == 0 && stored != std::to_string(version)) {
                VLOG(LOG_WARNING, "%s holds version %s by now, not %d; not repaired.",
                     dbFile_.c_str(), stored.c_str(), version);
                rc = VORDA_ERR_WRONG_VERSION;
            }
            for (size_t i = 0; rc >= 0 && i < missing.size(); ++i) {
                const std::string& name = missing[i].first;
                // Only a table counts: a view of the name is no table of the schema, and the
                // drop below then fails (the engine drops no view as a table), and the repair
                // with it, leaving the file as it is.
                bool exists = false;
                rc = _libraryCode(_tableListed(db_, name, exists, false));
                if (rc != 0 || exists) {
                    continue;
                }
                // Written under the name the repair's line has always had.
                VLOG_FN(LOG_WARNING, "createOrUpdateTable", "recreate table %s", name.c_str());
                rc = runCmdInt("DROP TABLE IF EXISTS " + quotedIdentifier(name) + ";", guard);
                if (rc >= 0) {
                    rc = runCmdInt(missing[i].second, guard, AfterFailure::Stop);
                }
            }
            if (ownTransaction && rc >= 0) {
                rc = runCmdInt("COMMIT;", guard);
            }
            if (ownTransaction && rc < 0 && sqlite3_get_autocommit(db_) == 0) {
                runCmdInt("ROLLBACK;", guard);
            }
        }
    }
    if (rc == VORDA_ERR_CORRUPT && outermost && master_) {
        return rebuildDBInt(guard);
    }
    return rc < 0 ? rc : 0;
}

}  // namespace vorda
}  // namespace zo
