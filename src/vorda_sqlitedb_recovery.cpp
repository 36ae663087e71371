// The engine wrapper's error handling, the integrity check, and the entry points of the rebuilds
// and the repair of the file, whose work is FileRecovery's (file_recovery.h tells what may
// destroy rows, and when).

#include <string>
#include <utility>
#include <vector>

#include "engine_verdict.h"
#include "file_recovery.h"
#include "handle_sql.h"
#include "log.h"
#include "report_delivery.h"
#include "sqlitedb_internal.h"
#include "strunc.h"
#include "vorda/sqlitedb.h"
#include "vorda/types.h"

namespace zo {
namespace vorda {

namespace {

// The statement's SQL as the "failed" line of the error handler shows it; only built when that
// line is written.
std::string _failedSql(sqlite3_stmt* stmt) {
    // The two placeholders keep apart a failure that came without a statement and a statement that
    // has no SQL text to show.
    if (stmt == nullptr) {
        return "[no stmt]";
    }
    const char* sql = sqlite3_sql(stmt);
    return sql != nullptr ? _strunc(sql) : std::string("[no cmd]");
}

}  // namespace

// --- Error handling ----------------------------------------------------------------------------

int SQLiteDB::doErrorHandling(int rc, sqlite3_stmt* stmt, krGuard& guard) {
    VLOG(LOG_TRACE, "[%d %p] Called, %d %p.", threadId(), static_cast<void*>(this), rc,
         static_cast<void*>(stmt));
    // Runs under the caller's lock, which arrives as the guard and is handed on to the reopen and
    // the rebuild. Two groups of codes do more than translate: corruption may start a rebuild, and
    // an empty or changed schema reopens the handle.
    switch (rc) {
        case SQLITE_OK:
        case SQLITE_DONE:
            return 0;
        case SQLITE_LOCKED:
            VLOG(LOG_FAILURE, "[%d %p] %p %s, locked.", threadId(), static_cast<void*>(this),
                 static_cast<void*>(stmt), dbFile_.c_str());
            return VORDA_ERR_LOCKED;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return rebuildOnCorruptionInt(rc, stmt, guard);
        case SQLITE_FULL: {
            // The text belongs to the statement, so it is used at once and not kept. A null is
            // replaced by an empty string before it reaches the %s of the log line.
            const char* sql = stmt != nullptr ? sqlite3_sql(stmt) : nullptr;
            VLOG(LOG_FAILURE, "[%d %p] %d %p %s, db full, stmt %s.", threadId(),
                 static_cast<void*>(this), rc, static_cast<void*>(stmt), dbFile_.c_str(),
                 sql != nullptr ? sql : "");
            reportFullInt();
            return VORDA_ERR_FULL;
        }
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA: {
            // The engine's message is read before the reopen, since afterwards db_ may no longer
            // carry this error.
            VLOG(LOG_FAILURE, "[%d %p] %d %p %s %s, reopen.", threadId(), static_cast<void*>(this),
                 rc, static_cast<void*>(stmt), dbFile_.c_str(), sqlite3_errmsg(db_));
            // Created again only by the master, as at the first open.
            if (reopenHandleInt(true, guard) != SQLITE_OK) {
                VLOG(LOG_FAILURE, "[%d %p] reopen failed.", threadId(), static_cast<void*>(this));
            }
            // The answer is the same whether the reopen worked or not: the statement that met the
            // error has not run, and it is not repeated here.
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

// Decides whether damage met by a statement leads to a rebuild. The order of the checks matters: a
// rebuild under way is ruled out first, then a client that is not the master. The caller gets
// VORDA_ERR_CORRUPT on each path, even after a rebuild that worked, because its own statement
// failed all the same; the rebuild's result is only logged here.
int SQLiteDB::rebuildOnCorruptionInt(int rc, sqlite3_stmt* stmt, krGuard& guard) {
    if (recovery_->running()) {
        // The rebuild's own statements met the corruption: the rebuild under way reports its
        // failure; starting another one from here could not end.
        VLOG_FN(LOG_FAILURE, "doErrorHandling",
                "%d %p %s %s, corrupt during rebuild, not rebuilding again.", rc,
                static_cast<void*>(stmt), dbFile_.c_str(), sqlite3_errmsg(db_));
        return VORDA_ERR_CORRUPT;
    }
    if (!master_) {
        // Only the master rebuilds: another client's schema may be older than the file's, and
        // rebuilding from it would undo an upgrade.
        VLOG_FN(LOG_FAILURE, "doErrorHandling",
                "%d %p %s %s, corrupt; left for the master to rebuild.", rc,
                static_cast<void*>(stmt), dbFile_.c_str(), sqlite3_errmsg(db_));
        return VORDA_ERR_CORRUPT;
    }
    // Logged before the rebuild starts, while the statement and the engine's message still
    // describe the damage. The lines carry the name of doErrorHandling, through which the error
    // came in.
    VLOG_FN(LOG_FAILURE, "doErrorHandling", "%d %p %s %s, rebuilding.", rc,
            static_cast<void*>(stmt), dbFile_.c_str(), sqlite3_errmsg(db_));
    // Of the two codes doErrorHandling sends here, SQLITE_NOTADB gets a cause of its own and
    // SQLITE_CORRUPT is recorded as met by a statement.
    const int result = recovery_->rebuildDBInt(
        *this, rc == SQLITE_NOTADB ? RECOVERY_CAUSE_NOT_A_DATABASE : RECOVERY_CAUSE_STATEMENT,
        guard);
    VLOG_FN(LOG_ALWAYS, "doErrorHandling", "Result of rebuilding %s: %d.", dbFile_.c_str(), result);
    return VORDA_ERR_CORRUPT;
}

// Gives 0 for a sound file, also when rows break a constraint. Damage gives VORDA_ERR_CORRUPT
// unless a rebuild was asked for and this is the master; then the rebuild's own result is
// returned, unlike in rebuildOnCorruptionInt.
int SQLiteDB::checkIntegrity(bool rebuild) {
    // Declared before the guard on purpose of order: destructors run in reverse, so the mutex is
    // released before this scope ends. The other entry points below that have both keep the same
    // order.
    DeliveryScope delivery;
    VLOG(LOG_TRACE, "[%d %p] Called, %d.", threadId(), static_cast<void*>(this), rebuild ? 1 : 0);
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    // SQLite's quick_check leaves out the comparison of index content with the tables, which
    // integrity_check makes, so a result of 0 says nothing about that.
    const Verdict verdict = askEngine(db_, "quick_check");
    if (!verdict.constraints.empty()) {
        // Rows that break a constraint are no damage: nothing of the file is given up for them.
        VLOG(LOG_FAILURE, "quick_check of %s finds constraints broken (%s); opened as it is.",
             dbFile_.c_str(), verdict.constraints.c_str());
    }
    if (verdict.kind == Verdict::sound) {
        return 0;
    }
    // A check that could not run proves no damage, so it never leads to a rebuild, even when the
    // caller asked for one.
    if (verdict.kind == Verdict::unknown) {
        VLOG(LOG_FAILURE, "quick_check of %s could not run: %d (%s).", dbFile_.c_str(), verdict.rc,
             sqlite3_errmsg(db_));
        return libraryCode(verdict.rc);
    }
    VLOG(LOG_FAILURE, "quick_check of %s: %s.", dbFile_.c_str(), verdict.what.c_str());
    if (!rebuild || !master_) {
        return VORDA_ERR_CORRUPT;
    }
    const int rc = recovery_->rebuildDBInt(*this, RECOVERY_CAUSE_INTEGRITY_CHECK, guard);
    VLOG(LOG_ALWAYS, "Result of rebuilding %s: %d.", dbFile_.c_str(), rc);
    return rc;
}

// --- Rebuilds and repair -----------------------------------------------------------------------

int SQLiteDB::rebuildDBInt(krGuard& guard) {
    // For callers that already hold the lock; the cause is recorded as a statement's.
    return recovery_->rebuildDBInt(*this, RECOVERY_CAUSE_STATEMENT, guard);
}

// Only stores the text and touches no table, so it works before the file is open. The null pointer
// passed along means there is no Schema object behind this text.
int SQLiteDB::setSchema(const std::string& schemaText) {
    krGuard guard(&mutex_);
    recovery_->storeSchema(schemaText, boost::shared_ptr<Schema>());
    return 0;
}

// A null schema is accepted and stored as an empty text with a null pointer.
int SQLiteDB::setSchema(boost::shared_ptr<Schema> schema) {
    VLOG(LOG_TRACE, "[%d %p] Called.", threadId(), static_cast<void*>(this));
    krGuard guard(&mutex_);
    recovery_->storeSchema(schema ? schema->toString() : std::string(), schema);
    return 0;
}

int SQLiteDB::createTables(const std::string& schemaText) {
    DeliveryScope delivery;
    VLOG(LOG_TRACE, "[%d %p] Called, %s.", threadId(), static_cast<void*>(this),
         schemaText.c_str());
    krGuard guard(&mutex_);
    // Stored before the check for an open file, so the schema is kept even when the call answers
    // VORDA_ERR_NOT_OPEN.
    recovery_->storeSchema(schemaText, boost::shared_ptr<Schema>());
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    return recovery_->rebuildReadableInt(*this, false, guard);
}

int SQLiteDB::createTables(boost::shared_ptr<Schema> schema) {
    // Differs from createTablesIfOutdated only in the flag; the name is passed so that the shared
    // body logs under the public method called.
    return rebuildFromSchema(schema, false, "createTables");
}

int SQLiteDB::createTablesIfOutdated(boost::shared_ptr<Schema> schema) {
    return rebuildFromSchema(schema, true, "createTablesIfOutdated");
}

// Shared body of the two calls that take a Schema object. As with the text form, the schema is
// stored first and stays stored when the file is not open.
int SQLiteDB::rebuildFromSchema(const boost::shared_ptr<Schema>& schema, bool ifOutdated,
                                const char* fn) {
    DeliveryScope delivery;
    VLOG_FN(LOG_TRACE, fn, "[%d %p] Called.", threadId(), static_cast<void*>(this));
    krGuard guard(&mutex_);
    recovery_->storeSchema(schema ? schema->toString() : std::string(), schema);
    int rc = db_ != nullptr ? recovery_->rebuildReadableInt(*this, ifOutdated, guard)
                            : VORDA_ERR_NOT_OPEN;
    VLOG_FN(LOG_TRACE, fn, "Done: %d.", rc);
    return rc;
}

// Unlike createTables, this leaves the stored schema as it is and hands the given pairs and
// version straight to the recovery.
int SQLiteDB::createMissingTables(const std::vector<std::pair<std::string, std::string> >& missing,
                                  int version) {
    VLOG(LOG_TRACE, "[%d %p] Called, %d.", threadId(), static_cast<void*>(this),
         static_cast<int>(missing.size()));
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    return recovery_->createMissingTablesInt(*this, missing, version, guard);
}

// Takes the lock although it is const, because the rebuilds are started under the same mutex and
// the report must not be read while it is being replaced.
bool SQLiteDB::lastRecoveryReport(RecoveryReport& report) const {
    krGuard guard(&mutex_);
    return recovery_->lastReport(report);
}

unsigned long long SQLiteDB::recoveryReportCount() const {
    krGuard guard(&mutex_);
    return recovery_->reportCount();
}

}  // namespace vorda
}  // namespace zo
