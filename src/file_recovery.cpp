#include "file_recovery.h"

#include <stdlib.h>

#include <algorithm>
#include <list>

#include "engine_verdict.h"
#include "exclusive_hold.h"
#include "exclusive_transaction.h"
#include "handle_sql.h"
#include "kept_rows.h"
#include "log.h"
#include "report_delivery.h"
#include "sql_text.h"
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

// The engine's verdict on the file under the rebuild's hold. A file held through its own handle
// (the engine read no database in it) is damaged unless its header, read again under the lock,
// is one the engine opens by now.
Verdict _verdictUnderHold(sqlite3* handle, ExclusiveHold& hold) {
    if (hold.through() == ExclusiveHold::Through::engine) {
        return askEngine(handle, "integrity_check");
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

struct FileRecovery::InPlace {
    std::vector<KeptRows> kept;
    bool scriptFailed = false;
    bool heldAlready = false;  // the file held the schema by then: nothing was done
    int fromVersion = -1;
    bool hadTables = true;
};

FileRecovery::FileRecovery() : depth_(0), schemaOwed_(false), reportCount_(0) {
    facts_.known = false;
    facts_.version = 0;
}

void FileRecovery::storeSchema(const std::string& text, const boost::shared_ptr<Schema>& schema) {
    script_ = text;
    schema_ = schema;
    facts_.known = schema != nullptr;
    facts_.tables.clear();
    facts_.kept.clear();
    if (schema != nullptr) {
        facts_.version = schema->getSchemaVersion();
        const std::list<std::string> tables = schema->getTables();
        facts_.tables.assign(tables.begin(), tables.end());
        for (const std::string& kept : schema->getKeptTables()) {
            if (std::find(tables.begin(), tables.end(), kept) != tables.end()) {
                facts_.kept.push_back(kept);
            }
        }
    }
}

bool FileRecovery::lastReport(RecoveryReport& report) const {
    if (reportCount_ == 0) {
        return false;
    }
    report = lastReport_;
    return true;
}

// --- The rebuild in place, for a new version -----------------------------------------------

int FileRecovery::rebuildReadableInt(SQLiteDB& db, bool ifOutdated, krGuard& guard) {
    // Up to the first zero byte, as the engine reads it.
    const std::string script(script_.c_str());
    if (script.empty()) {
        VLOG(LOG_WARNING, "no schema available to rebuild database '%s'", db.dbFile_.c_str());
        return VORDA_ERR_SCHEMA;
    }
    const bool outermost = depth_ == 0;
    InPlace rebuild;
    int rc;
    {
        RebuildScope scope(depth_);
        db.closeStatementsInt();
        // The settings run first, as on every new handle: a journal mode cannot change inside
        // the transaction.
        db.applySettingsInt(guard);
        db.runCmdInt(kForeignKeysOff, guard);
        ExclusiveTransaction transaction(db, false, guard);
        rc = transaction.begun();
        if (rc >= 0) {
            rc = rebuildUnderLockInt(db, ifOutdated, script, rebuild, guard);
            rc = transaction.end(rc);
        }
        db.runCmdInt(kForeignKeysOn, guard);
    }
    if (rc == VORDA_ERR_CORRUPT && outermost && db.master_) {
        return rebuildDBInt(db, RECOVERY_CAUSE_STATEMENT, guard);
    }
    return reportInPlaceInt(db, rebuild, rc);
}

int FileRecovery::rebuildUnderLockInt(SQLiteDB& db, bool ifOutdated, const std::string& script,
                                      InPlace& rebuild, krGuard& guard) {
    // Decided again under the lock: another master may have built the file meanwhile, and its
    // clients may have committed rows to it.
    int rc = 0;
    rebuild.heldAlready =
        ifOutdated && facts_.known && holdsSchemaInt(db, facts_.version, facts_.tables, rc);
    if (rc != 0 || rebuild.heldAlready) {
        return rc;
    }
    if (facts_.known) {
        rc = libraryCode(setKeptRowsAside(db.db_, facts_.kept, rebuild.kept));
    }
    if (rc == 0) {
        rc = replaceSchemaInt(db, script, rebuild, guard);
    }
    // Copied back in the same transaction: the new file has its kept rows, or nothing of the
    // rebuild happened.
    if (rc >= 0) {
        rc = libraryCode(copyKeptRowsBack(db.db_, rebuild.kept));
    }
    return rc;
}

int FileRecovery::replaceSchemaInt(SQLiteDB& db, const std::string& script, InPlace& rebuild,
                                   krGuard& guard) {
    std::string version;
    int rc = libraryCode(firstCell(db.db_, "PRAGMA user_version", nullptr, version));
    rebuild.fromVersion = version.empty() ? -1 : atoi(version.c_str());
    std::string drops;
    if (rc == 0) {
        rc = libraryCode(_dropEverything(db.db_, drops));
        rebuild.hadTables = !drops.empty();
    }
    if (rc == 0) {
        rc = db.runCmdInt(drops + "PRAGMA user_version = 0;", guard, SQLiteDB::AfterFailure::Stop);
    }
    if (rc >= 0) {
        rc = db.runCmdInt(script, guard, SQLiteDB::AfterFailure::Stop);
        rebuild.scriptFailed = rc < 0;
    }
    return rc;
}

int FileRecovery::reportInPlaceInt(SQLiteDB& db, const InPlace& rebuild, int rc) {
    // A file that held no table and no version is created from the schema, any other rebuilt.
    RecoveryReport made =
        rebuildReport(rebuild.fromVersion == 0 && !rebuild.hadTables ? RECOVERY_CREATED
                                                                     : RECOVERY_VERSION_REBUILD,
                      rebuild.fromVersion, rebuild.kept);
    if (rebuild.scriptFailed || rc < 0) {
        if (rebuild.scriptFailed) {
            VLOG_FN(LOG_WARNING, "rebuildReadableInt", "cannot create database schema for db %s",
                    db.dbFile_.c_str());
            rc = VORDA_ERR_SCHEMA;
        } else {
            VLOG_FN(LOG_WARNING, "rebuildReadableInt", "cannot rebuild %s: %d; left as it is.",
                    db.dbFile_.c_str(), rc);
        }
        made.tables.clear();
        made.failed = true;
        made.code = rc;
        reportInt(db, made);
        return rc;
    }
    logKeptRows(rebuild.kept, false);
    if (rebuild.heldAlready) {
        VLOG_FN(LOG_WARNING, "rebuildReadableInt", "%s holds the schema already; left as it is.",
                db.dbFile_.c_str());
    } else {
        VLOG_FN(LOG_WARNING, "rebuildReadableInt", "rebuilt the database '%s' in place",
                db.dbFile_.c_str());
        reportInt(db, made);
    }
    return 0;
}

bool FileRecovery::holdsSchemaInt(SQLiteDB& db, int version, const std::vector<std::string>& tables,
                                  int& rc) {
    std::string stored;
    rc = libraryCode(firstCell(db.db_, "PRAGMA user_version", nullptr, stored));
    if (rc != 0 || stored != std::to_string(version)) {
        return false;
    }
    for (const std::string& table : tables) {
        bool exists = false;
        rc = libraryCode(tableListed(db.db_, "main", table, true, exists));
        if (rc != 0 || !exists) {
            return false;
        }
    }
    return true;
}

void FileRecovery::buildOwedSchemaInt(SQLiteDB& db, krGuard& guard) {
    VLOG(LOG_ALWAYS, "building the schema of %s, which a rebuild emptied.", db.dbFile_.c_str());
    const int rc = rebuildReadableInt(db, true, guard);
    schemaOwed_ = rc < 0;
    VLOG(LOG_ALWAYS, "Result of building the schema of %s: %d.", db.dbFile_.c_str(), rc);
}

// --- The rebuild of a damaged file ---------------------------------------------------------

int FileRecovery::rebuildDBInt(SQLiteDB& db, recoveryCause_t cause, krGuard& guard) {
    RecoveryReport made = rebuildReport(RECOVERY_DAMAGE_REBUILD, -1, {});
    made.cause = cause;
    bool sound = false;
    const int rc = replaceDamagedFileInt(db, made, sound, guard);
    if (!sound) {
        made.failed = rc != 0;
        made.code = rc;
        reportInt(db, made);
    }
    return rc;
}

int FileRecovery::replaceDamagedFileInt(SQLiteDB& db, RecoveryReport& made, bool& sound,
                                        krGuard& guard) {
    sound = false;
    if (script_.empty()) {
        VLOG_FN(LOG_WARNING, "rebuildDBInt", "no schema available to rebuild database '%s'",
                db.dbFile_.c_str());
        return VORDA_ERR_SCHEMA;
    }
    RebuildScope scope(depth_);
    VLOG_FN(LOG_WARNING, "rebuildDBInt", "try to rebuild the database '%s'", db.dbFile_.c_str());
    // A new handle: no statement, transaction or cached page of the damaged file is left on it.
    int rc = db.reopenHandleInt(false, guard);
    if (rc != SQLITE_OK) {
        VLOG_FN(LOG_FAILURE, "rebuildDBInt", "sqlite3_open for '%s' returned %s",
                db.dbFile_.c_str(), db.openFailureText(rc).c_str());
        return VORDA_ERR_FAILED;
    }
    std::vector<KeptRows> kept;
    bool emptied = false;
    {
        // From here to the commit of the replacement nobody else writes the file: what the
        // engine says of it now stays true, and no row a client commits can be lost to it.
        ExclusiveHold hold(db.db_, db.dbFile_);
        rc = holdDamagedFileInt(db, hold, made, sound, guard);
        if (rc != kHeldDamaged) {
            return rc;
        }
        rc = replaceHeldFileInt(db, hold, kept, emptied);
    }
    // Again a new handle, which reads the file afresh with every setting.
    const int reopened = db.reopenHandleInt(true, guard);
    if (rc == 0 && reopened != SQLITE_OK) {
        VLOG_FN(LOG_FAILURE, "rebuildDBInt", "sqlite3_open for '%s' returned %s",
                db.dbFile_.c_str(), db.openFailureText(reopened).c_str());
    }
    if (rc != 0) {
        // Only a file that is not a database is ever emptied before its replacement is written;
        // the schema of such a file is built before the next statement.
        schemaOwed_ = emptied;
        return rc;
    }
    made.tables = rebuildReport(made.action, made.fromVersion, kept).tables;
    logKeptRows(kept, true);
    VLOG_FN(LOG_WARNING, "rebuildDBInt", "rebuilt the database '%s' in place", db.dbFile_.c_str());
    return 0;
}

int FileRecovery::holdDamagedFileInt(SQLiteDB& db, ExclusiveHold& hold, RecoveryReport& made,
                                     bool& sound, krGuard& guard) {
    const int rc = hold.take(kHoldWaits, kHoldPauseUs);
    if (rc != SQLITE_OK) {
        VLOG_FN(LOG_FAILURE, "rebuildDBInt", "cannot hold %s alone: %d (%s); left as it is.",
                db.dbFile_.c_str(), rc, sqlite3_errstr(rc));
        db.applySettingsInt(guard);
        return failureCode(rc);
    }
    // The engine's verdict, asked again now: another master may have rebuilt the file since the
    // damage was met, and its clients may have committed rows to it.
    const Verdict verdict = _verdictUnderHold(db.db_, hold);
    if (verdict.kind != Verdict::damaged) {
        hold.release();
        db.applySettingsInt(guard);
        if (verdict.kind == Verdict::sound) {
            VLOG_FN(LOG_ALWAYS, "rebuildDBInt", "%s reads as sound now; left as it is.",
                    db.dbFile_.c_str());
            sound = true;
            return 0;
        }
        VLOG_FN(LOG_FAILURE, "rebuildDBInt", "cannot check %s: %d (%s); left as it is.",
                db.dbFile_.c_str(), verdict.rc, verdict.what.c_str());
        return failureCode(verdict.rc);
    }
    VLOG_FN(LOG_FAILURE, "rebuildDBInt", "%s is damaged: %s.", db.dbFile_.c_str(),
            verdict.what.c_str());
    if (hold.through() == ExclusiveHold::Through::file) {
        made.cause = RECOVERY_CAUSE_NOT_A_DATABASE;
    } else {
        std::string version;
        if (firstCell(db.db_, "PRAGMA user_version", nullptr, version) == SQLITE_OK &&
            !version.empty()) {
            made.fromVersion = atoi(version.c_str());
        }
    }
    return kHeldDamaged;
}

int FileRecovery::replaceHeldFileInt(SQLiteDB& db, ExclusiveHold& hold, std::vector<KeptRows>& kept,
                                     bool& emptied) {
    Replacement replacement;
    int rc = replacement.open();
    if (rc != SQLITE_OK) {
        VLOG_FN(LOG_FAILURE, "rebuildDBInt",
                "cannot make the rebuilt file of %s: %d (%s); left as it is.", db.dbFile_.c_str(),
                rc, sqlite3_errstr(rc));
        return VORDA_ERR_FAILED;
    }
    rc = buildReplacementInt(db, hold, replacement.get(), kept);
    if (rc == 0) {
        rc = replaceFileInt(db, hold, replacement.get(), emptied);
    }
    return rc;
}

int FileRecovery::buildReplacementInt(SQLiteDB& db, ExclusiveHold& hold, sqlite3* replacement,
                                      std::vector<KeptRows>& kept) {
    int rc = SQLITE_OK;
    if (hold.through() == ExclusiveHold::Through::engine) {
        // Of the damaged file's page size: a file in write-ahead-log mode takes a backup only
        // of its own page size.
        std::string pageSize;
        rc = firstCell(db.db_, "PRAGMA page_size", nullptr, pageSize);
        if (rc == SQLITE_OK && !pageSize.empty()) {
            rc = execSql(replacement, "PRAGMA page_size = " + pageSize);
        }
    }
    if (rc != SQLITE_OK) {
        VLOG(LOG_FAILURE, "cannot make the rebuilt file of %s: %d (%s); left as it is.",
             db.dbFile_.c_str(), rc, sqlite3_errstr(rc));
        return failureCode(rc);
    }
    // Up to the first zero byte, as the engine reads it.
    const std::string script(script_.c_str());
    char* message = nullptr;
    rc = sqlite3_exec(replacement, script.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        VLOG(LOG_WARNING, "cannot create database schema for db %s: %s", db.dbFile_.c_str(),
             message != nullptr ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return VORDA_ERR_SCHEMA;
    }
    if (hold.through() == ExclusiveHold::Through::file) {
        for (const std::string& table : facts_.kept) {
            KeptRows r;
            r.table = table;
            r.skipped = "the file's schema cannot be read: it is not a database";
            kept.push_back(r);
        }
        return 0;
    }
    // Only the engine's verdict on a page gives rows up: any other failure to read them stops
    // the rebuild with the file as it is.
    rc = salvageKeptRows(db.db_, replacement, facts_.kept, kept);
    if (rc != SQLITE_OK) {
        VLOG(LOG_FAILURE, "cannot read the kept rows of %s: %d (%s); left as it is.",
             db.dbFile_.c_str(), rc, sqlite3_errstr(rc));
        return failureCode(rc);
    }
    return 0;
}

int FileRecovery::replaceFileInt(SQLiteDB& db, ExclusiveHold& hold, sqlite3* replacement,
                                 bool& emptied) {
    emptied = false;
    int rc = SQLITE_OK;
    if (hold.through() == ExclusiveHold::Through::file) {
        // The engine writes no page into a file it does not read as a database.
        rc = hold.truncate();
        if (rc != SQLITE_OK) {
            VLOG(LOG_FAILURE, "cannot empty %s: %d (%s); left as it is.", db.dbFile_.c_str(), rc,
                 sqlite3_errstr(rc));
            return failureCode(rc);
        }
        emptied = true;
        VLOG(LOG_ALWAYS, "emptied %s: it is not a database.", db.dbFile_.c_str());
    }
    // Synced at its commit whatever the client's settings say, which the handle gets only
    // afterwards: the replacement's rows exist nowhere else.
    rc = execSql(db.db_, "PRAGMA synchronous = FULL");
    sqlite3_backup* backup =
        rc == SQLITE_OK ? sqlite3_backup_init(db.db_, "main", replacement, "main") : nullptr;
    if (backup == nullptr) {
        rc = rc != SQLITE_OK ? rc : sqlite3_errcode(db.db_);
    } else {
        rc = sqlite3_backup_step(backup, -1);
        const int finished = sqlite3_backup_finish(backup);
        rc = rc == SQLITE_DONE ? finished : rc;
    }
    if (rc == SQLITE_OK && hold.walMode()) {
        // Into the file itself while it is still held: no frame of the old content stays.
        execSql(db.db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    if (rc != SQLITE_OK) {
        VLOG(LOG_FAILURE, "cannot write the rebuilt file over %s: %d (%s); %s.", db.dbFile_.c_str(),
             rc, sqlite3_errstr(rc), emptied ? "left empty" : "left as it is");
        return failureCode(rc);
    }
    VLOG(LOG_ALWAYS, "replaced %s by the file rebuilt from its schema.", db.dbFile_.c_str());
    return 0;
}

// --- The repair ----------------------------------------------------------------------------

int FileRecovery::createMissingTablesInt(
    SQLiteDB& db, const std::vector<std::pair<std::string, std::string> >& missing, int version,
    krGuard& guard) {
    const bool outermost = depth_ == 0;
    RecoveryReport made;
    made.action = RECOVERY_REPAIR;
    made.fromVersion = version;
    made.toVersion = version;
    int rc;
    {
        RebuildScope scope(depth_);
        ExclusiveTransaction transaction(db, true, guard);
        rc = transaction.begun();
        if (rc >= 0) {
            rc = createUnderLockInt(db, missing, version, made, guard);
            rc = transaction.end(rc);
        }
    }
    if (rc == VORDA_ERR_CORRUPT && outermost && db.master_) {
        return rebuildDBInt(db, RECOVERY_CAUSE_STATEMENT, guard);
    }
    if (rc < 0) {
        // Nothing of the repair stays: its transaction was rolled back.
        made.tablesCreated.clear();
        made.failed = true;
        made.code = rc;
    }
    if (made.failed || !made.tablesCreated.empty()) {
        reportInt(db, made);
    }
    return rc < 0 ? rc : 0;
}

int FileRecovery::createUnderLockInt(
    SQLiteDB& db, const std::vector<std::pair<std::string, std::string> >& missing, int version,
    RecoveryReport& made, krGuard& guard) {
    // Decided again under the lock, as the rebuild does.
    std::string stored;
    int rc = libraryCode(firstCell(db.db_, "PRAGMA user_version", nullptr, stored));
    if (rc == 0 && stored != std::to_string(version)) {
        VLOG_FN(LOG_WARNING, "createMissingTables",
                "%s holds version %s by now, not %d; not repaired.", db.dbFile_.c_str(),
                stored.c_str(), version);
        rc = VORDA_ERR_WRONG_VERSION;
    }
    for (size_t i = 0; rc >= 0 && i < missing.size(); ++i) {
        const std::string& name = missing[i].first;
        // Only a table counts: a view of the name is no table of the schema, and the drop below
        // then fails (the engine drops no view as a table), and the repair with it, leaving the
        // file as it is.
        bool exists = false;
        rc = libraryCode(tableListed(db.db_, "main", name, false, exists));
        if (rc != 0 || exists) {
            continue;
        }
        // Written under the name the repair's line has always had.
        VLOG_FN(LOG_WARNING, "createOrUpdateTable", "recreate table %s", name.c_str());
        rc = db.runCmdInt("DROP TABLE IF EXISTS " + plainOrQuotedIdentifier(name) + ";", guard);
        if (rc >= 0) {
            rc = db.runCmdInt(missing[i].second, guard, SQLiteDB::AfterFailure::Stop);
        }
        if (rc >= 0) {
            made.tablesCreated.push_back(name);
        }
    }
    return rc;
}

// --- Reports -------------------------------------------------------------------------------

void FileRecovery::logKeptRows(const std::vector<KeptRows>& kept, bool damagedFile) const {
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

RecoveryReport FileRecovery::rebuildReport(recoveryAction_t action, int fromVersion,
                                           const std::vector<KeptRows>& kept) const {
    RecoveryReport made;
    made.action = action;
    made.fromVersion = fromVersion;
    made.toVersion = facts_.known ? facts_.version : -1;
    for (const std::string& name : facts_.tables) {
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
        made.tables.push_back(table);
    }
    return made;
}

void FileRecovery::reportInt(SQLiteDB& db, RecoveryReport made) {
    made.path = db.dbFile_;
    made.number = ++reportCount_;
    lastReport_ = made;
    // The schema's mutex is a leaf: taking it here, under the wrapper's, is in order.
    const RecoveryListener listener = schema_ ? schema_->getRecoveryListener() : RecoveryListener();
    if (listener) {
        queueReport(listener, made);
    }
}

}  // namespace vorda
}  // namespace zo
