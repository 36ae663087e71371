// The engine wrapper's error handling and the rebuilds and repair of the file.
//
// What may destroy rows, and when: a version change rebuilds the file in one exclusive
// transaction (rebuildReadableInt), the kept tables' rows copied into the new tables inside it.
// A file that is damaged or not a database is rebuilt only by the master (rebuildDBInt), and
// only while it holds the file alone through the engine (ExclusiveHold), from the engine's
// verdict, asked under that hold, to the commit of the file that replaces it: the replacement
// (the schema script and every row of the kept tables the engine can still read) is built apart,
// in a private temporary database of the engine, and written over the file through the engine's
// backup API in one synced transaction, as every writer writes. No other file is ever made,
// read or removed for it, and a crash or power cut at any point leaves either the damaged file
// (rebuilt again at the next chance) or the rebuilt one. Only a file whose header is not a
// database at all is cut to nothing first, through the engine's own file handle while held, and
// its rollback journal goes only after that cut. A WAL or shared-memory file is never deleted.
// Every other failure (busy, locked, an I/O error, no memory) leaves the file as it is and is
// reported, so that the caller can try again later.

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "exclusive_hold.h"
#include "handle_sql.h"
#include "kept_rows.h"
#include "log.h"
#include "report_delivery.h"
#include "sql_text.h"
#include "sqlitedb_internal.h"
#include "strunc.h"
#include "vorda/sqlitedb.h"
#include "vorda/types.h"

namespace zo {
namespace vorda {

namespace {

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

// "DROP ... IF EXISTS" statements for every table and view of the file (the engine's own
// sqlite_ tables excepted). The engine's result code.
int _dropEverything(sqlite3* handle, std::string& drops) {
    ScopedStatement stmt;
    int rc = stmt.prepare(handle,
                          "SELECT type, name FROM sqlite_master WHERE type IN ('table', "
                          "'view') AND substr(name, 1, 7) <> 'sqlite_'");
    if (rc != SQLITE_OK) {
        return rc;
    }
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const unsigned char* type = sqlite3_column_text(stmt.get(), 0);
        const unsigned char* name = sqlite3_column_text(stmt.get(), 1);
        drops +=
            type != nullptr && type[0] == 'v' ? "DROP VIEW IF EXISTS " : "DROP TABLE IF EXISTS ";
        drops +=
            plainOrQuotedIdentifier(name != nullptr ? reinterpret_cast<const char*>(name) : "");
        drops += ';';
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Busy answers of other users that the taking of the file's hold waits out (in the rollback
// journal modes; none in write-ahead-log mode), the n-th after n x kHoldPauseUs: about a second
// in all, for readers and writers that are at work on the file to finish.
const int kHoldWaits = 40;
const long long kHoldPauseUs = 1200;

// Whether a line of the engine's check reports a violated constraint of a row (NOT NULL, CHECK,
// a strict column's type), which the rows of a sound file can hold (written with the checks off,
// or under older definitions), rather than damage to a page or to the file's structure.
bool _reportsAConstraint(const std::string& line) {
    static const char* const kConstraints[] = {"NULL value in ", "CHECK constraint failed in ",
                                               "NUMERIC value in ", "TEXT value in "};
    for (const char* prefix : kConstraints) {
        if (line.compare(0, strlen(prefix), prefix) == 0) {
            return true;
        }
    }
    return line.compare(0, 4, "non-") == 0 && line.compare(0, 10, "non-unique") != 0 &&
           line.find(" value in ") != std::string::npos;
}

// What the engine says of a file it is asked to check (pragma: "integrity_check" or
// "quick_check"): sound, damaged (the engine's verdict: a damaged page or structure), or unknown
// when the check could not run (an I/O error, no memory, a lock: rc). Violated constraints are
// no damage; they are collected in constraints.
struct Verdict {
    enum Kind { sound, damaged, unknown } kind;
    int rc;
    std::string what;         // the first damage the engine reports
    std::string constraints;  // the first constraint it reports violated
};

Verdict _askEngine(sqlite3* handle, const char* pragma) {
    // Enough lines that damage is not hidden behind many reports of constraints.
    const std::string sql = std::string("PRAGMA ") + pragma + "(1000)";
    Verdict verdict = {Verdict::sound, SQLITE_OK, std::string(), std::string()};
    ScopedStatement stmt;
    int rc = stmt.prepare(handle, sql);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) {
            break;
        }
        const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
        std::string line = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        if (line == "ok") {
            continue;
        }
        // "*** in database main ***" comes before the first report of each database.
        if (line.compare(0, 4, "*** ") == 0 && line.find('\n') != std::string::npos) {
            line.erase(0, line.find('\n') + 1);
        }
        if (_reportsAConstraint(line)) {
            if (verdict.constraints.empty()) {
                verdict.constraints = line;
            }
        } else if (verdict.kind == Verdict::sound) {
            verdict.kind = Verdict::damaged;
            verdict.what = line;
        }
    }
    rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    if (rc != SQLITE_OK) {
        verdict.rc = rc;
        verdict.kind = isDamageVerdict(rc) ? Verdict::damaged : Verdict::unknown;
        verdict.what = sqlite3_errstr(rc);
    }
    return verdict;
}

// The engine's verdict on the file under the rebuild's hold. A file held through its own handle
// (the engine read no database in it) is damaged unless its header, read again under the lock,
// is one the engine opens by now.
Verdict _verdictUnderHold(sqlite3* handle, ExclusiveHold& hold) {
    if (hold.through() == ExclusiveHold::Through::engine) {
        return _askEngine(handle, "integrity_check");
    }
    bool openable = false;
    const int rc = hold.headerOpenable(openable);
    if (rc != SQLITE_OK) {
        return Verdict{Verdict::unknown, rc, sqlite3_errstr(rc), std::string()};
    }
    return openable
               ? Verdict{Verdict::sound, SQLITE_OK, std::string(), std::string()}
               : Verdict{Verdict::damaged, SQLITE_NOTADB, "it is not a database", std::string()};
}

// The library's own transactions on the file (a version rebuild, a repair) commit atomically and
// durably whatever the client's settings: for their length the handle writes a rollback journal
// when the client turned it off or keeps it in memory (a crash in the middle of such a
// transaction would leave it half written), and syncs as fully as the engine can. The client's
// modes come back at the end of the scope. Set up outside any transaction.
class DurableWrites {
  public:
    explicit DurableWrites(sqlite3* handle) : handle_(handle) {
        firstCell(handle_, "PRAGMA journal_mode", nullptr, journal_);
        firstCell(handle_, "PRAGMA synchronous", nullptr, synchronous_);
        if (journal_ == "off" || journal_ == "memory") {
            execSql(handle_, "PRAGMA journal_mode = DELETE");
        } else {
            journal_.clear();
        }
        execSql(handle_, "PRAGMA synchronous = FULL");
    }
    ~DurableWrites() {
        if (!journal_.empty()) {
            execSql(handle_, "PRAGMA journal_mode = " + journal_);
        }
        if (!synchronous_.empty()) {
            execSql(handle_, "PRAGMA synchronous = " + synchronous_);
        }
    }
    DurableWrites(const DurableWrites&) = delete;
    DurableWrites& operator=(const DurableWrites&) = delete;

  private:
    sqlite3* handle_;
    std::string journal_;      // the client's journal mode, when it was changed
    std::string synchronous_;  // the client's synchronous mode, as a number
};

// A private temporary database of the engine, closed (and so deleted) at the end of its scope:
// it lives in memory until it outgrows the page cache, then in a file of the engine's that is
// removed from its folder as soon as it is made, so that no crash leaves it behind.
class Replacement {
  public:
    Replacement() : db_(nullptr) {}
    ~Replacement() { sqlite3_close(db_); }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    int open() {
        return sqlite3_open_v2("", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_;
};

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
            rebuildCause_ =
                rc == SQLITE_NOTADB ? RECOVERY_CAUSE_NOT_A_DATABASE : RECOVERY_CAUSE_STATEMENT;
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
    rc = libraryCode(firstCell(db_, "PRAGMA user_version", nullptr, stored));
    if (rc != 0 || stored != std::to_string(version)) {
        return false;
    }
    for (const std::string& table : tables) {
        bool exists = false;
        rc = libraryCode(tableListed(db_, "main", table, true, exists));
        if (rc != 0 || !exists) {
            return false;
        }
    }
    return true;
}

int SQLiteDB::rebuildDBInt(krGuard& guard) {
    RecoveryReport report = rebuildReportInt(RECOVERY_DAMAGE_REBUILD, -1, {});
    report.cause = rebuildCause_;
    rebuildCause_ = RECOVERY_CAUSE_STATEMENT;  // the cause of a rebuild nobody names
    bool sound = false;
    const int rc = replaceDamagedFileInt(guard, report, sound);
    if (!sound) {
        report.failed = rc != 0;
        report.code = rc;
        reportInt(report);
    }
    return rc;
}

int SQLiteDB::replaceDamagedFileInt(krGuard& guard, RecoveryReport& report, bool& sound) {
    sound = false;
    if (schemaText_.empty()) {
        VLOG_FN(LOG_WARNING, "rebuildDBInt", "no schema available to rebuild database '%s'",
                dbFile_.c_str());
        return VORDA_ERR_SCHEMA;
    }
    RebuildScope scope(rebuildDepth_);
    VLOG_FN(LOG_WARNING, "rebuildDBInt", "try to rebuild the database '%s'", dbFile_.c_str());
    // A new handle: no statement, transaction or cached page of the damaged file is left on it.
    int rc = reopenHandleInt(false, guard);
    if (rc != SQLITE_OK) {
        VLOG_FN(LOG_FAILURE, "rebuildDBInt", "sqlite3_open for '%s' returned %s", dbFile_.c_str(),
                openFailureText(rc).c_str());
        return VORDA_ERR_FAILED;
    }
    std::vector<KeptRows> kept;
    bool emptied = false;
    {
        // From here to the commit of the replacement nobody else writes the file: what the
        // engine says of it now stays true, and no row a client commits can be lost to it.
        ExclusiveHold hold(db_, dbFile_);
        rc = hold.take(kHoldWaits, kHoldPauseUs);
        if (rc != SQLITE_OK) {
            VLOG_FN(LOG_FAILURE, "rebuildDBInt", "cannot hold %s alone: %d (%s); left as it is.",
                    dbFile_.c_str(), rc, sqlite3_errstr(rc));
            applySettingsInt(guard);
            return failureCode(rc);
        }
        // The engine's verdict, asked again now: another master may have rebuilt the file since
        // the damage was met, and its clients may have committed rows to it.
        const Verdict verdict = _verdictUnderHold(db_, hold);
        if (verdict.kind != Verdict::damaged) {
            hold.release();
            applySettingsInt(guard);
            if (verdict.kind == Verdict::sound) {
                VLOG_FN(LOG_ALWAYS, "rebuildDBInt", "%s reads as sound now; left as it is.",
                        dbFile_.c_str());
                sound = true;
                return 0;
            }
            VLOG_FN(LOG_FAILURE, "rebuildDBInt", "cannot check %s: %d (%s); left as it is.",
                    dbFile_.c_str(), verdict.rc, verdict.what.c_str());
            return failureCode(verdict.rc);
        }
        VLOG_FN(LOG_FAILURE, "rebuildDBInt", "%s is damaged: %s.", dbFile_.c_str(),
                verdict.what.c_str());
        if (hold.through() == ExclusiveHold::Through::file) {
            report.cause = RECOVERY_CAUSE_NOT_A_DATABASE;
        } else {
            std::string version;
            if (firstCell(db_, "PRAGMA user_version", nullptr, version) == SQLITE_OK &&
                !version.empty()) {
                report.fromVersion = atoi(version.c_str());
            }
        }
        Replacement replacement;
        rc = replacement.open();
        if (rc != SQLITE_OK) {
            VLOG_FN(LOG_FAILURE, "rebuildDBInt",
                    "cannot make the rebuilt file of %s: %d (%s); left as it is.", dbFile_.c_str(),
                    rc, sqlite3_errstr(rc));
            rc = VORDA_ERR_FAILED;
        } else {
            rc = buildReplacementInt(hold, replacement.get(), kept);
        }
        if (rc == 0) {
            rc = replaceFileInt(hold, replacement.get(), emptied);
        }
    }
    // Again a new handle, which reads the file afresh with every setting.
    const int reopened = reopenHandleInt(true, guard);
    if (rc == 0 && reopened != SQLITE_OK) {
        VLOG_FN(LOG_FAILURE, "rebuildDBInt", "sqlite3_open for '%s' returned %s", dbFile_.c_str(),
                openFailureText(reopened).c_str());
    }
    if (rc != 0) {
        // Only a file that is not a database is ever emptied before its replacement is written;
        // the schema of such a file is built before the next statement.
        schemaOwed_ = emptied;
        return rc;
    }
    report.tables = rebuildReportInt(report.action, report.fromVersion, kept).tables;
    logKeptRows(kept, true);
    VLOG_FN(LOG_WARNING, "rebuildDBInt", "rebuilt the database '%s' in place", dbFile_.c_str());
    return 0;
}

int SQLiteDB::buildReplacementInt(ExclusiveHold& hold, sqlite3* replacement,
                                  std::vector<KeptRows>& kept) {
    int rc = SQLITE_OK;
    if (hold.through() == ExclusiveHold::Through::engine) {
        // Of the damaged file's page size: a file in write-ahead-log mode takes a backup only
        // of its own page size.
        std::string pageSize;
        rc = firstCell(db_, "PRAGMA page_size", nullptr, pageSize);
        if (rc == SQLITE_OK && !pageSize.empty()) {
            rc = execSql(replacement, "PRAGMA page_size = " + pageSize);
        }
    }
    if (rc != SQLITE_OK) {
        VLOG(LOG_FAILURE, "cannot make the rebuilt file of %s: %d (%s); left as it is.",
             dbFile_.c_str(), rc, sqlite3_errstr(rc));
        return failureCode(rc);
    }
    // Up to the first zero byte, as the engine reads it.
    const std::string schema(schemaText_.c_str());
    char* message = nullptr;
    rc = sqlite3_exec(replacement, schema.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        VLOG(LOG_WARNING, "cannot create database schema for db %s: %s", dbFile_.c_str(),
             message != nullptr ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return VORDA_ERR_SCHEMA;
    }
    if (hold.through() == ExclusiveHold::Through::file) {
        for (const std::string& table : schemaFacts_.kept) {
            KeptRows r;
            r.table = table;
            r.skipped = "the file's schema cannot be read: it is not a database";
            kept.push_back(r);
        }
        return 0;
    }
    // Only the engine's verdict on a page gives rows up: any other failure to read them stops
    // the rebuild with the file as it is.
    rc = salvageKeptRows(db_, replacement, schemaFacts_.kept, kept);
    if (rc != SQLITE_OK) {
        VLOG(LOG_FAILURE, "cannot read the kept rows of %s: %d (%s); left as it is.",
             dbFile_.c_str(), rc, sqlite3_errstr(rc));
        return failureCode(rc);
    }
    return 0;
}

int SQLiteDB::replaceFileInt(ExclusiveHold& hold, sqlite3* replacement, bool& emptied) {
    emptied = false;
    int rc = SQLITE_OK;
    if (hold.through() == ExclusiveHold::Through::file) {
        // The engine writes no page into a file it does not read as a database.
        rc = hold.truncate();
        if (rc != SQLITE_OK) {
            VLOG(LOG_FAILURE, "cannot empty %s: %d (%s); left as it is.", dbFile_.c_str(), rc,
                 sqlite3_errstr(rc));
            return failureCode(rc);
        }
        emptied = true;
        VLOG(LOG_ALWAYS, "emptied %s: it is not a database.", dbFile_.c_str());
    }
    // Synced at its commit whatever the client's settings say, which the handle gets only
    // afterwards: the replacement's rows exist nowhere else.
    rc = execSql(db_, "PRAGMA synchronous = FULL");
    sqlite3_backup* backup =
        rc == SQLITE_OK ? sqlite3_backup_init(db_, "main", replacement, "main") : nullptr;
    if (backup == nullptr) {
        rc = rc != SQLITE_OK ? rc : sqlite3_errcode(db_);
    } else {
        rc = sqlite3_backup_step(backup, -1);
        const int finished = sqlite3_backup_finish(backup);
        rc = rc == SQLITE_DONE ? finished : rc;
    }
    if (rc == SQLITE_OK && hold.walMode()) {
        // Into the file itself while it is still held: no frame of the old content stays.
        execSql(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    if (rc != SQLITE_OK) {
        VLOG(LOG_FAILURE, "cannot write the rebuilt file over %s: %d (%s); %s.", dbFile_.c_str(),
             rc, sqlite3_errstr(rc), emptied ? "left empty" : "left as it is");
        return failureCode(rc);
    }
    VLOG(LOG_ALWAYS, "replaced %s by the file rebuilt from its schema.", dbFile_.c_str());
    return 0;
}

void SQLiteDB::logKeptRows(const std::vector<KeptRows>& kept, bool damagedFile) const {
    for (const KeptRows& r : kept) {
        if (!r.skipped.empty()) {
            VLOG_FN(LOG_ALWAYS, "rebuildReadableInt", "rows of %s not kept: %s.", r.table.c_str(),
                    r.skipped.c_str());
        } else if (damagedFile) {
            VLOG_FN(LOG_ALWAYS, "rebuildReadableInt",
                    "kept rows of %s: %lld kept, %lld refused, rowid ranges lost: %s.",
                    r.table.c_str(), r.kept, r.read - r.kept,
                    r.lost.empty() ? "none" : r.lost.c_str());
        } else {
            VLOG_FN(LOG_ALWAYS, "rebuildReadableInt", "kept rows of %s: %lld kept, %lld refused.",
                    r.table.c_str(), r.kept, r.read - r.kept);
        }
    }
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
    std::vector<KeptRows> kept;
    bool scriptFailed = false;
    bool heldAlready = false;
    int fromVersion = -1;
    bool hadTables = true;
    int rc;
    {
        RebuildScope scope(rebuildDepth_);
        closeStatementsInt();
        // The settings run first, as on every new handle: a journal mode cannot change inside
        // the transaction.
        applySettingsInt(guard);
        runCmdInt("PRAGMA foreign_keys = OFF;", guard);
        DurableWrites durable(db_);
        rc = runCmdInt("BEGIN EXCLUSIVE;", guard);
        if (rc >= 0) {
            rc = 0;  // the change count of the begin is the handle's last one, not its own
            // Decided again under the lock: another master may have built the file meanwhile,
            // and its clients may have committed rows to it.
            heldAlready = ifOutdated && schemaFacts_.known &&
                          holdsSchemaInt(schemaFacts_.version, schemaFacts_.tables, rc, guard);
            if (rc == 0 && !heldAlready) {
                if (schemaFacts_.known) {
                    rc = libraryCode(setKeptRowsAside(db_, schemaFacts_.kept, kept));
                }
                std::string drops;
                std::string version;
                if (rc == 0) {
                    rc = libraryCode(firstCell(db_, "PRAGMA user_version", nullptr, version));
                    fromVersion = version.empty() ? -1 : atoi(version.c_str());
                }
                if (rc == 0) {
                    rc = libraryCode(_dropEverything(db_, drops));
                    hadTables = !drops.empty();
                }
                if (rc == 0) {
                    rc = runCmdInt(drops + "PRAGMA user_version = 0;", guard, AfterFailure::Stop);
                }
                if (rc >= 0) {
                    rc = runCmdInt(schema, guard, AfterFailure::Stop);
                    scriptFailed = rc < 0;
                }
                // Copied back in the same transaction: the new file has its kept rows, or
                // nothing of the rebuild happened.
                if (rc >= 0) {
                    rc = libraryCode(copyKeptRowsBack(db_, kept));
                }
            }
            if (rc >= 0) {
                rc = runCmdInt("COMMIT;", guard);
            }
            if (rc < 0 && sqlite3_get_autocommit(db_) == 0) {
                runCmdInt("ROLLBACK;", guard);
            }
        }
        runCmdInt("PRAGMA foreign_keys = ON;", guard);
    }
    if (rc == VORDA_ERR_CORRUPT && outermost && master_) {
        rebuildCause_ = RECOVERY_CAUSE_STATEMENT;
        return rebuildDBInt(guard);
    }
    // A file that held no table and no version is created from the schema, any other rebuilt.
    RecoveryReport report = rebuildReportInt(
        fromVersion == 0 && !hadTables ? RECOVERY_CREATED : RECOVERY_VERSION_REBUILD, fromVersion,
        kept);
    if (scriptFailed || rc < 0) {
        if (scriptFailed) {
            VLOG(LOG_WARNING, "cannot create database schema for db %s", dbFile_.c_str());
            rc = VORDA_ERR_SCHEMA;
        } else {
            VLOG(LOG_WARNING, "cannot rebuild %s: %d; left as it is.", dbFile_.c_str(), rc);
        }
        report.tables.clear();
        report.failed = true;
        report.code = rc;
        reportInt(report);
        return rc;
    }
    logKeptRows(kept, false);
    if (heldAlready) {
        VLOG(LOG_WARNING, "%s holds the schema already; left as it is.", dbFile_.c_str());
    } else {
        VLOG(LOG_WARNING, "rebuilt the database '%s' in place", dbFile_.c_str());
        reportInt(report);
    }
    return 0;
}

RecoveryReport SQLiteDB::rebuildReportInt(recoveryAction_t action, int fromVersion,
                                          const std::vector<KeptRows>& kept) const {
    RecoveryReport report;
    report.action = action;
    report.fromVersion = fromVersion;
    report.toVersion = schemaFacts_.known ? schemaFacts_.version : -1;
    for (const std::string& name : schemaFacts_.tables) {
        RecoveredTable table;
        table.name = name;
        for (const KeptRows& r : kept) {
            if (r.table != name) {
                continue;
            }
            table.kept = r.skipped.empty();
            table.rowsKept = r.kept;
            table.rowsRefused = r.read - r.kept;
            for (const auto& range : r.lostRanges) {
                table.rangesLost.push_back(RowidRange{range.first, range.second});
            }
            table.rangesLostText = r.lost;
            table.notKeptBecause = r.skipped;
        }
        report.tables.push_back(table);
    }
    return report;
}

void SQLiteDB::reportInt(RecoveryReport report) {
    report.path = dbFile_;
    report.number = ++reportCount_;
    lastReport_ = report;
    // The schema's mutex is a leaf: taking it here, under this wrapper's, is in order.
    const RecoveryListener listener =
        schemaObject_ ? schemaObject_->getRecoveryListener() : RecoveryListener();
    if (listener) {
        queueReport(listener, report);
    }
}

bool SQLiteDB::lastRecoveryReport(RecoveryReport& report) const {
    krGuard guard(&mutex_);
    if (reportCount_ == 0) {
        return false;
    }
    report = lastReport_;
    return true;
}

unsigned long long SQLiteDB::recoveryReportCount() const {
    krGuard guard(&mutex_);
    return reportCount_;
}

int SQLiteDB::checkIntegrity(bool rebuild) {
    DeliveryScope delivery;
    VLOG(LOG_TRACE, "[%d %p] Called, %d.", threadId(), static_cast<void*>(this), rebuild ? 1 : 0);
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    const Verdict verdict = _askEngine(db_, "quick_check");
    if (!verdict.constraints.empty()) {
        // Rows that break a constraint are no damage: nothing of the file is given up for them.
        VLOG(LOG_FAILURE, "quick_check of %s finds constraints broken (%s); opened as it is.",
             dbFile_.c_str(), verdict.constraints.c_str());
    }
    if (verdict.kind == Verdict::sound) {
        return 0;
    }
    if (verdict.kind == Verdict::unknown) {
        VLOG(LOG_FAILURE, "quick_check of %s could not run: %d (%s).", dbFile_.c_str(), verdict.rc,
             sqlite3_errmsg(db_));
        return libraryCode(verdict.rc);
    }
    VLOG(LOG_FAILURE, "quick_check of %s: %s.", dbFile_.c_str(), verdict.what.c_str());
    if (!rebuild || !master_) {
        return VORDA_ERR_CORRUPT;
    }
    rebuildCause_ = RECOVERY_CAUSE_INTEGRITY_CHECK;
    const int rc = rebuildDBInt(guard);
    VLOG(LOG_ALWAYS, "Result of rebuilding %s: %d.", dbFile_.c_str(), rc);
    return rc;
}

int SQLiteDB::createMissingTables(const std::vector<std::pair<std::string, std::string> >& missing,
                                  int version) {
    VLOG(LOG_TRACE, "[%d %p] Called, %d.", threadId(), static_cast<void*>(this),
         static_cast<int>(missing.size()));
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    const bool outermost = rebuildDepth_ == 0;
    RecoveryReport report;
    report.action = RECOVERY_REPAIR;
    report.fromVersion = version;
    report.toVersion = version;
    int rc;
    {
        RebuildScope scope(rebuildDepth_);
        const bool ownTransaction = sqlite3_get_autocommit(db_) != 0;
        std::unique_ptr<DurableWrites> durable(ownTransaction ? new DurableWrites(db_) : nullptr);
        rc = ownTransaction ? runCmdInt("BEGIN EXCLUSIVE;", guard) : 0;
        if (rc >= 0) {
            // Decided again under the lock, as the rebuild does.
            std::string stored;
            rc = libraryCode(firstCell(db_, "PRAGMA user_version", nullptr, stored));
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
                rc = libraryCode(tableListed(db_, "main", name, false, exists));
                if (rc != 0 || exists) {
                    continue;
                }
                // Written under the name the repair's line has always had.
                VLOG_FN(LOG_WARNING, "createOrUpdateTable", "recreate table %s", name.c_str());
                rc =
                    runCmdInt("DROP TABLE IF EXISTS " + plainOrQuotedIdentifier(name) + ";", guard);
                if (rc >= 0) {
                    rc = runCmdInt(missing[i].second, guard, AfterFailure::Stop);
                }
                if (rc >= 0) {
                    report.tablesCreated.push_back(name);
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
        rebuildCause_ = RECOVERY_CAUSE_STATEMENT;
        return rebuildDBInt(guard);
    }
    if (rc < 0) {
        // Nothing of the repair stays: its transaction was rolled back.
        report.tablesCreated.clear();
        report.failed = true;
        report.code = rc;
    }
    if (report.failed || !report.tablesCreated.empty()) {
        reportInt(report);
    }
    return rc < 0 ? rc : 0;
}

}  // namespace vorda
}  // namespace zo
