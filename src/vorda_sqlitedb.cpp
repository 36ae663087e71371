// The engine wrapper: handle, statements, execution and the guard of connections'
// transactions. Its error handling and the entry points of the rebuilds live in
// vorda_sqlitedb_recovery.cpp (their work in file_recovery.cpp), the read paths in
// vorda_sqlitedb_read.cpp.

#include "vorda/sqlitedb.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <typeinfo>

#include "exclusive_hold.h"
#include "file_recovery.h"
#include "handle_sql.h"
#include "log.h"
#include "own_statement.h"
#include "report_delivery.h"
#include "sqlitedb_internal.h"
#include "strunc.h"
#include "timing_counters.h"
#include "transaction_state.h"
#include "vek_osal.h"
#include "vorda/types.h"
#include "vorda/vorda_stmt_impl.h"

namespace zo {
namespace vorda {

namespace {

// Open flags of every engine handle: read-write, serialized threading mode.
const int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;

// Retry budgets. Busy retries keep the mutex, so every user of the file waits with the caller;
// locked retries release it between attempts and give up after kLockedAttempts.
const int kPrepareAttempts = 50;
const long long kPrepareBusyStepUs = 43248;
const int kCloseBusyLimit = 5;
const long long kCloseBusyUs = 137232;
const long long kLockedStepUs = 137232;
const int kLockedMaxFactor = 15;

// The execution's step: 50 busy answers, each slept after (223,214 + (n - 1) x 23,214 us) with
// the processor yielded around the sleep.
const BusySteps kRunBusy = {"runStatementInt", 50, true, true, 223214, 23214, false, false};

// Set by the first engine wrapper of the process, which writes the free-space report.
unsigned char spaceReported = 0;  // accessed atomically: wrappers may be made on any thread

// The engine handle is read without the mutex only by hasdb's trace line; every store goes
// through here so that read is never a data race.
void _storeHandle(sqlite3** slot, sqlite3* handle) {
    __atomic_store_n(slot, handle, __ATOMIC_RELAXED);
}

// Erases the registry entries of statements that no longer exist, keeping the order.
void _pruneStatements(std::vector<boost::weak_ptr<VordaStmt> >& statements) {
    statements.erase(
        std::remove_if(statements.begin(), statements.end(),
                       [](const boost::weak_ptr<VordaStmt>& entry) { return entry.expired(); }),
        statements.end());
}

// The change count of the handle (0 without one).
int _changes(sqlite3* handle) {
    return handle != nullptr ? sqlite3_changes(handle) : 0;
}

// Closes a handle. Statements that are not registered (those of a text being run) may still be
// alive: the handle then goes away when the last of them is finalised instead of staying open
// for good.
void _closeHandle(sqlite3* handle) {
    if (sqlite3_close(handle) == SQLITE_BUSY) {
        sqlite3_close_v2(handle);
    }
}

// The statement object behind stmt; null for an empty pointer or one this wrapper did not make.
VordaStmtImpl* _stmtImpl(const boost::shared_ptr<VordaStmt>& stmt) {
    VordaStmtImpl* own = ownStmtImpl(stmt);
    return own != nullptr ? own : dynamic_cast<VordaStmtImpl*>(stmt.get());
}

}  // namespace

void sleepMicros(long long micros) {
    vekOsalTime_t duration;
    duration.sec = micros / 1000000;
    duration.usec = static_cast<int32_t>(micros % 1000000);
    vekOsalSleep(duration);
}

bool lockedBackoff(int attempt, krGuard& guard) {
    if (attempt > kLockedAttempts) {
        VLOG_FN(LOG_ALWAYS, "operator()", "%d: Locked %d times, giving up.", threadId(),
                kLockedAttempts);
        return false;
    }
    VLOG_FN(LOG_WARNING, "operator()", "%d: Locked (%d).", threadId(), attempt);
    if (attempt == kLockedMaxFactor) {
        VLOG_FN(LOG_ALWAYS, "operator()", "15x locked.");
    }
    guard.unlock();
    sleepMicros(std::min(attempt, kLockedMaxFactor) * kLockedStepUs);
    guard.lock();
    return true;
}

int continueStepRetryingBusy(sqlite3_stmt* stmt, const BusySteps& policy, const std::string& path,
                             timespec* answered, int rc) {
    for (int busy = 0;;) {
        if (rc == SQLITE_BUSY) {
            ++busy;
            const bool last = busy >= policy.answers;
            if (!last || policy.pauseAfterLast) {
                VLOG_FN(LOG_WARNING, policy.fn, "%d: busy on %p, %d, %s", threadId(),
                        static_cast<void*>(stmt), busy, path.c_str());
                if (policy.yield) {
                    sched_yield();
                }
                sleepMicros(policy.firstPauseUs + (busy - 1) * policy.stepPauseUs);
                if (policy.yield) {
                    sched_yield();
                }
            }
            if (!last) {
                rc = stepOnce(stmt, policy, answered);
                if (policy.traceSteps) {
                    VLOG_FN(LOG_TRACE, policy.fn, "retval:%d.", rc);
                }
                continue;
            }
            return rc;
        }
        if (rc == SQLITE_LOCKED) {
            VLOG_FN(LOG_FAILURE, policy.fn, "Locked, giving up.");
        }
        return rc;
    }
}

void _printSpaceInfo(const std::string& path) {
    try {
        boost::filesystem::space_info info = boost::filesystem::space(path);
        VLOG_FN(LOG_ALWAYS, "_printSpaceInfo", "%s:c%llu,f%llu,a%llu.", path.c_str(),
                static_cast<unsigned long long>(info.capacity),
                static_cast<unsigned long long>(info.free),
                static_cast<unsigned long long>(info.available));
    } catch (...) {
        VLOG_FN(LOG_ALWAYS, "_printSpaceInfo", "%s: Free space could not be retrieved.",
                path.c_str());
    }
}

void printAllSpaceInfo() {
    static const char* const kDirectories[] = {"/tmp",       "/",        "/var/run",
                                               "/var/local", "/var/tmp", "/usr/tmp"};
    for (const char* directory : kDirectories) {
        _printSpaceInfo(directory);
    }
}

// --- Engine handle ---------------------------------------------------------------------------

SQLiteDB::SQLiteDB()
    : db_(nullptr),
      master_(false),
      handleOwed_(false),
      handleGeneration_(0),
      recovery_(new FileRecovery()) {
    fullReports_.full = false;
    fullReports_.lastReport = 0;
    fullReports_.leftOut = 0;
    pthread_mutex_init(&mutex_, nullptr);
    if (__atomic_exchange_n(&spaceReported, 1, __ATOMIC_RELAXED) == 0) {
        printAllSpaceInfo();
    }
}

// The last holder let go without closedb: nobody can use the handle any more, and left open it
// would keep its descriptor, and whatever lock it holds, for the life of the process.
SQLiteDB::~SQLiteDB() {
    {
        krGuard guard(&mutex_);
        if (db_ != nullptr) {
            VLOG(LOG_WARNING, "[%d %p] %s released without closedb; closing it.", threadId(),
                 static_cast<void*>(this), dbFile_.c_str());
            closeStatementsInt();
            // A statement held outside the wrapper keeps the handle until it is finalised.
            sqlite3_close_v2(db_);
            _storeHandle(&db_, nullptr);
        }
    }
    pthread_mutex_destroy(&mutex_);
}

int SQLiteDB::openHandleInt(bool create, bool settings, krGuard& guard) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(
        dbFile_.c_str(), &handle, create ? (kOpenFlags | SQLITE_OPEN_CREATE) : kOpenFlags, nullptr);
    _storeHandle(&db_, handle);
    if (rc != SQLITE_OK) {
        return rc;
    }
    const int timeout = sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (timeout != SQLITE_OK) {
        VLOG(LOG_WARNING, "sqlite3_busy_timeout for '%s' returned %i (%s)", dbFile_.c_str(),
             timeout, sqlite3_errmsg(db_));
    }
    if (settings) {
        applySettingsInt(guard);
    }
    return SQLITE_OK;
}

// The engine keeps the system's error of the call that failed; a failed open leaves nothing to
// ask SQLITE_FCNTL_LAST_ERRNO of, since no file was opened.
std::string SQLiteDB::openFailureText(int rc) const {
    const int system = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
    char text[512];
    snprintf(text, sizeof text, "%i (extended %i, %s): %s", rc,
             db_ != nullptr ? sqlite3_extended_errcode(db_) : rc, sqlite3_errmsg(db_),
             system != 0 ? strerror(system) : "no system error");
    return text;
}

void SQLiteDB::dropHandleInt() {
    closeStatementsInt();
    sqlite3* handle = db_;
    _storeHandle(&db_, nullptr);
    _closeHandle(handle);
    // The handle's transaction went with it; its owner sees the new generation as a cut.
    handleGeneration_.fetch_add(1, std::memory_order_relaxed);
    transactionOwner_.reset();
}

int SQLiteDB::reopenHandleInt(bool settings, krGuard& guard) {
    handleOwed_ = false;  // the new handle's settings are prepared on it
    dropHandleInt();
    const int rc = openHandleInt(master_, settings, guard);
    handleOwed_ = rc != SQLITE_OK;
    return rc;
}

// Runs the settings every new handle gets; the caller's own result stands whatever they do.
// Takes a copy: a locked back-off lets other threads store new settings meanwhile.
void SQLiteDB::applySettingsInt(krGuard& guard) {
    const std::string settings = handleSettings_;
    if (settings.empty()) {
        return;
    }
    int rc = runCmdInt(settings, guard);
    if (rc < 0) {
        VLOG_FN(LOG_WARNING, "_applySettings", "[%d %p] handle settings failed: %d.", threadId(),
                static_cast<void*>(this), rc);
    }
}

int SQLiteDB::opendb(const std::string& path, bool create) {
    VLOG(LOG_TRACE, "[%d %p] Called, %s.", threadId(), static_cast<void*>(this), path.c_str());
    krGuard guard(&mutex_);
    if (db_ != nullptr) {
        VLOG(LOG_ALWAYS, "Trying to open %s, but %s is open.", path.c_str(), dbFile_.c_str());
        return path == dbFile_ ? 0 : VORDA_ERR_NOT_OPEN;
    }
    dbFile_ = path;
    master_ = create;
    recovery_->forgetOwedSchema();
    handleOwed_ = false;
    const int rc = openHandleInt(create, true, guard);
    if (rc == SQLITE_OK) {
        return 0;
    }
    if (rc == SQLITE_CANTOPEN && !create) {
        return VORDA_ERR_WRONG_VERSION;
    }
    // Whatever made the open fail (no descriptor or memory left, a missing folder, a
    // permission), it says nothing about the file's content: it is left as it is.
    VLOG(LOG_FAILURE, "sqlite3_open returned %s", openFailureText(rc).c_str());
    return VORDA_ERR_FAILED;
}

int SQLiteDB::closedb() {
    VLOG(LOG_TRACE, "[%d %p] Called.", threadId(), static_cast<void*>(this));
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    const std::string path = dbFile_;
    dbFile_.clear();
    recovery_->forgetOwedSchema();
    handleOwed_ = false;
    sqlite3* handle = db_;
    _storeHandle(&db_, nullptr);
    handleGeneration_.fetch_add(1, std::memory_order_relaxed);
    transactionOwner_.reset();
    closeStatementsInt();

    int rc = SQLITE_OK;
    int busyCount = 0;  // at most five busy answers in one closedb, across locked attempts
    const int result = retryWhileLocked(guard, [&]() VORDA_REQUIRES(mutex_) {
        for (;;) {
            rc = sqlite3_close(handle);
            VLOG_FN(LOG_TRACE, "closedb", "[%d %p] close: %d.", threadId(),
                    static_cast<void*>(this), rc);
            if (rc == SQLITE_LOCKED) {
                return static_cast<int>(VORDA_ERR_LOCKED);
            }
            if (rc == SQLITE_BUSY) {
                VLOG_FN(LOG_WARNING, "closedb",
                        "%d: sqlite3_close on %s returned %i: connection busy", threadId(),
                        path.c_str(), rc);
                ++busyCount;
                sleepMicros(kCloseBusyUs);
                if (busyCount < kCloseBusyLimit) {
                    continue;
                }
            }
            return 0;
        }
    });
    if (rc == SQLITE_OK) {
        return 0;
    }
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        // Something still uses the handle: a statement that is not registered (one of a text
        // whose run is backing off), or the statement that keeps it locked. The handle goes away
        // when that is finalised, instead of staying open for good with whatever lock it holds.
        sqlite3_close_v2(handle);
    }
    VLOG(LOG_WARNING, "[%d %p] close: %d.", threadId(), static_cast<void*>(this), rc);
    return result == VORDA_ERR_LOCKED ? VORDA_ERR_LOCKED : VORDA_ERR_FAILED;
}

bool SQLiteDB::hasdb() const {
    VLOG(LOG_TRACE, "[%d %p] Called, %p.", threadId(), static_cast<const void*>(this),
         static_cast<void*>(__atomic_load_n(&db_, __ATOMIC_RELAXED)));
    krGuard guard(&mutex_);
    return db_ != nullptr;
}

std::string SQLiteDB::getDBFile() const {
    krGuard guard(&mutex_);
    return dbFile_;
}

int SQLiteDB::closeStatementsInt() {
    VLOG(LOG_TRACE, "[%d %p] Called, %d.", threadId(), static_cast<void*>(this),
         static_cast<int>(statements_.size()));
    for (const boost::weak_ptr<VordaStmt>& entry : statements_) {
        boost::shared_ptr<VordaStmt> stmt = entry.lock();
        VordaStmtImpl* impl = dynamic_cast<VordaStmtImpl*>(stmt.get());
        if (impl != nullptr) {
            impl->finalize();
        }
    }
    _pruneStatements(statements_);
    return 0;
}

int SQLiteDB::setHandleSettings(const std::string& sql) {
    krGuard guard(&mutex_);
    handleSettings_ = sql;
    return 0;
}

bool SQLiteDB::inTransaction() const {
    krGuard guard(&mutex_);
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

int SQLiteDB::lockExclusively() {
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    std::string mode;
    firstCell(db_, "PRAGMA journal_mode", nullptr, mode);
    if (mode != "wal" || sqlite3_get_autocommit(db_) == 0) {
        // The locks come with the handle's next reads and writes, and stay.
        const int rc = runCmdInt("PRAGMA locking_mode = EXCLUSIVE;", guard);
        return rc < 0 ? rc : 0;
    }
    ExclusiveHold hold(db_, dbFile_);
    const int rc = hold.take(0, 0, false);
    if (rc != SQLITE_OK) {
        VLOG(LOG_WARNING, "cannot hold %s alone now: %d (%s); normal locking kept.",
             dbFile_.c_str(), rc, sqlite3_errstr(rc));
        return rc == SQLITE_LOCKED ? VORDA_ERR_LOCKED : VORDA_ERR_FAILED;
    }
    hold.keep();
    return 0;
}

// --- Statements ------------------------------------------------------------------------------

int SQLiteDB::prepareStatement(boost::shared_ptr<VordaStmt>& out, const std::string& sql) {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        out.reset();
        VLOG(LOG_TRACE, "[%d %p] No db.", threadId(), static_cast<void*>(this));
        return VORDA_ERR_NOT_OPEN;
    }
    boost::shared_ptr<VordaStmtImpl> stmt(new VordaStmtImpl(sql));
    out = stmt;
    _pruneStatements(statements_);

    sqlite3_stmt* prepared = nullptr;
    const int rc = retryWhileLocked(guard, [&]() VORDA_REQUIRES(mutex_) {
        return prepareStatementInt(prepared, sql.data(), static_cast<unsigned int>(sql.size()),
                                   nullptr, guard);
    });
    if (rc != 0 || prepared == nullptr) {
        out.reset();
        return rc;
    }
    stmt->stmtSet(prepared);
    statements_.push_back(boost::weak_ptr<VordaStmt>(out));
    return 0;
}

int SQLiteDB::prepareStatementInt(sqlite3_stmt*& out, const char* sql, unsigned int length,
                                  const char** tail, krGuard& guard) {
    out = nullptr;
    if (tail != nullptr) {
        *tail = nullptr;
    }
    if (db_ == nullptr) {
        // Another thread closed the file during a locked back-off of this caller.
        return VORDA_ERR_NOT_OPEN;
    }
    if (handleOwed_ && !recovery_->running()) {
        VLOG(LOG_ALWAYS, "opening %s again: its last open failed.", dbFile_.c_str());
        const int reopened = reopenHandleInt(true, guard);
        if (reopened != SQLITE_OK) {
            VLOG(LOG_FAILURE, "sqlite3_open for '%s' returned %s", dbFile_.c_str(),
                 openFailureText(reopened).c_str());
            return VORDA_ERR_FAILED;
        }
    }
    if (recovery_->owesSchema()) {
        recovery_->buildOwedSchemaInt(*this, guard);
    }
    for (int attempt = 1;; ++attempt) {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, static_cast<int>(length), &statement, tail);
        if (rc == SQLITE_OK) {
            out = statement;
            return 0;
        }
        if (rc == SQLITE_BUSY && attempt < kPrepareAttempts) {
            VLOG(LOG_WARNING, "%d: %s on %p, %d", threadId(), "busy", static_cast<void*>(statement),
                 attempt);
            sleepMicros(attempt * kPrepareBusyStepUs);
            continue;
        }
        if (rc == SQLITE_LOCKED) {
            VLOG(LOG_FAILURE, "Locked, giving up.");
            return VORDA_ERR_LOCKED;
        }
        return doErrorHandling(rc, statement, guard);
    }
}

int SQLiteDB::prepareFromTextInt(VordaStmtImpl& impl, krGuard& guard) {
    const std::string sql = impl.getSQL();
    sqlite3_stmt* prepared = nullptr;
    const int rc = prepareStatementInt(prepared, sql.data(), static_cast<unsigned int>(sql.size()),
                                       nullptr, guard);
    VLOG_FN(LOG_TRACE, "recreateStatement", "prepare: %d %s.", rc, sql.c_str());
    if (prepared != nullptr) {
        impl.stmtSet(prepared);
    }
    return rc;
}

int SQLiteDB::usableStatementPreparingInt(const boost::shared_ptr<VordaStmt>& stmt, krGuard& guard,
                                          sqlite3_stmt*& handle, VordaStmtImpl** own) {
    VordaStmtImpl* impl = _stmtImpl(stmt);
    if (impl == nullptr) {
        handle = nullptr;
        return VORDA_ERR_FAILED;
    }
    bool lost = false;
    handle = impl->stmtForRun(lost);
    if (handle == nullptr) {
        // One preparation: the caller's own locked retry covers this one too.
        const int rc = prepareFromTextInt(*impl, guard);
        if (rc != 0) {
            handle = nullptr;
            return rc;
        }
        handle = impl->stmtForRun(lost);
    }
    if (lost) {
        VLOG_FN(LOG_FAILURE, "usableStatement",
                "%p: values bound since its last reset were lost to a close, reopen or "
                "rebuild of the file; not run (reset and bind again).",
                static_cast<void*>(stmt.get()));
        handle = nullptr;
        return VORDA_ERR_SCHEMA;
    }
    if (impl->bindRefused()) {
        VLOG_FN(LOG_FAILURE, "usableStatement",
                "%p: the engine refused a value bound since its last reset; not run (reset and "
                "bind again).",
                static_cast<void*>(stmt.get()));
        handle = nullptr;
        return VORDA_ERR_FAILED;
    }
    if (own != nullptr) {
        *own = impl;
    }
    return 0;
}

int SQLiteDB::recreateStatement(const boost::shared_ptr<VordaStmt>& stmt, krGuard& guard) {
    VordaStmtImpl* impl = _stmtImpl(stmt);
    if (impl == nullptr) {
        return VORDA_ERR_FAILED;
    }
    if (impl->stmtGet() != nullptr) {
        return 0;
    }
    return retryWhileLocked(
        guard, [&]() VORDA_REQUIRES(mutex_) { return prepareFromTextInt(*impl, guard); });
}

int SQLiteDB::resetStatement(boost::shared_ptr<VordaStmt> stmt) {
    DeliveryScope delivery;
    return resetStatement(stmt, HeldByCaller());
}

int SQLiteDB::resetStatement(const boost::shared_ptr<VordaStmt>& stmt, HeldByCaller) {
    VLOG(LOG_TRACE, "[%d %p] Called, %p.", threadId(), static_cast<void*>(this),
         static_cast<void*>(stmt.get()));
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        VLOG(LOG_FAILURE, "called on closed database");
        return VORDA_ERR_NOT_OPEN;
    }
    // The library's own statements are reset with one lock of theirs while valid, as on every
    // row of an insert; an invalidated one is prepared again first, so that the binds that
    // follow land in it.
    VordaStmtImpl* own = ownStmtImpl(stmt);
    if (own != nullptr && own->resetIfValid()) {
        return 0;
    }
    int rc = recreateStatement(stmt, guard);
    if (rc != 0) {
        return rc;
    }
    return stmt->reset();
}

int SQLiteDB::prepareAgain(const boost::shared_ptr<VordaStmt>& stmt) {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    return recreateStatement(stmt, guard);
}

int SQLiteDB::finalizeStatement(boost::shared_ptr<VordaStmt> stmt) {
    return finalizeStatement(stmt, HeldByCaller());
}

int SQLiteDB::finalizeStatement(const boost::shared_ptr<VordaStmt>& stmt, HeldByCaller) {
    krGuard guard(&mutex_);
    if (!stmt) {
        return 0;
    }
    return stmt->finalize();
}

// --- Execution -------------------------------------------------------------------------------

int SQLiteDB::runStatement(boost::shared_ptr<VordaStmt> stmt) {
    DeliveryScope delivery;
    return runStatementFor(stmt, boost::shared_ptr<TransactionState>(), TransactionRole::member);
}

int SQLiteDB::runStatement(const boost::shared_ptr<VordaStmt>& stmt, HeldByCaller) {
    return runStatementFor(stmt, boost::shared_ptr<TransactionState>(), TransactionRole::member);
}

int SQLiteDB::runStatementFor(const boost::shared_ptr<VordaStmt>& stmt,
                              const boost::shared_ptr<TransactionState>& transaction,
                              TransactionRole role) {
    VLOG_FN(LOG_TRACE, "runStatement", "[%d %p] Called, %p.", threadId(), static_cast<void*>(this),
            static_cast<void*>(stmt.get()));
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        VLOG_FN(LOG_FAILURE, "runStatement", "called on closed database");
        return VORDA_ERR_NOT_OPEN;
    }
    return retryWhileLocked(guard, [&]() VORDA_REQUIRES(mutex_) {
        sqlite3_stmt* handle = nullptr;
        int rc = usableStatementInt(stmt, guard, handle);
        if (rc != 0) {
            return rc;
        }
        // Decided after the preparation, which may have opened a new handle.
        rc = admitInt(transaction.get(), role);
        if (rc != kAdmitted) {
            return rc;
        }
        rc = runStatementInt(handle, guard);
        VLOG_FN(LOG_TRACE, "runStatement", "run: %d.", rc);
        if (transaction && role != TransactionRole::member && rc != VORDA_ERR_LOCKED) {
            ranInt(transaction, role, rc);
        }
        return rc;
    });
}

int SQLiteDB::admitCutInt(TransactionState& transaction, TransactionRole role) {
    const unsigned generation = handleGeneration();
    const TransactionState::Cut cut = transaction.cutInt(generation);
    if (role == TransactionRole::rollback) {
        if (cut == TransactionState::Cut::handleGone) {
            // The engine rolled the transaction back with its handle; a rollback run now would end
            // whatever transaction the new handle carries.
            VLOG_FN(LOG_WARNING, "rollbackTransaction",
                    "transaction ended with its engine handle; nothing left to roll back.");
            transaction.endedInt();
            return 0;
        }
        if (cut == TransactionState::Cut::rolledBack ||
            (transaction.standsInt(generation) && sqlite3_get_autocommit(db_) != 0)) {
            // A rollback run now would only fail, or end another transaction begun since.
            VLOG_FN(LOG_WARNING, "rollbackTransaction",
                    "the engine rolled the transaction back already.");
            if (transactionOwner_.lock().get() == &transaction) {
                transactionOwner_.reset();
            }
            transaction.endedInt();
            return 0;
        }
        return kAdmitted;
    }
    if (cut == TransactionState::Cut::none) {
        return kAdmitted;
    }
    VLOG_FN(LOG_FAILURE, "refuses",
            "[%d %p] the transaction ended with %s (%s of %s); refused until it is rolled back.",
            threadId(), static_cast<void*>(&transaction),
            cut == TransactionState::Cut::handleGone ? "the engine handle it was begun on"
                                                     : "a failed statement",
            cut == TransactionState::Cut::handleGone ? "a close, reopen or rebuild"
                                                     : "rolled back by the engine",
            dbFile_.c_str());
    return VORDA_ERR_SCHEMA;
}

void SQLiteDB::ranInt(const boost::shared_ptr<TransactionState>& transaction, TransactionRole role,
                      int rc) {
    switch (role) {
        case TransactionRole::member:
            return;
        case TransactionRole::begin: {
            if (rc < 0) {
                return;  // a begin that failed opened nothing
            }
            const unsigned generation = handleGeneration();
            const boost::shared_ptr<TransactionState> before = transactionOwner_.lock();
            if (before && before != transaction && before->standsInt(generation)) {
                // Its transaction was ended by a statement that no connection's commit or
                // rollback ran, or this begin could not have opened one.
                before->endedInt();
            }
            transaction->begunInt(generation);
            transactionOwner_ = transaction;
            return;
        }
        case TransactionRole::commit:
        case TransactionRole::rollback: {
            if (rc >= 0) {
                // The handle's transaction ended, whichever connection began it. (A failure that
                // ended it has cut it instead: noteFailedStepInt.)
                const boost::shared_ptr<TransactionState> owner = transactionOwner_.lock();
                if (owner) {
                    owner->endedInt();
                }
                transactionOwner_.reset();
            }
            if (rc >= 0 || role == TransactionRole::rollback) {
                transaction->endedInt();
            }
            return;
        }
    }
}

int SQLiteDB::stepErrorInt(int rc, sqlite3_stmt* stmt, krGuard& guard) {
    if (rc != SQLITE_DONE) {
        noteFailedStepInt();
    }
    return doErrorHandling(rc, stmt, guard);
}

void SQLiteDB::noteFailedStepInt() {
    if (transactionOwner_.expired()) {
        return;  // no connection's transaction is open on the handle
    }
    const boost::shared_ptr<TransactionState> owner = transactionOwner_.lock();
    if (owner && owner->standsInt(handleGeneration()) && sqlite3_get_autocommit(db_) != 0) {
        // A full disk, an I/O error or no memory made the engine roll the whole transaction
        // back: every later statement would commit on its own.
        owner->rolledBackInt();
        transactionOwner_.reset();
        VLOG(LOG_FAILURE,
             "[%d %p] the engine rolled back the transaction on %s after a failed statement; its "
             "statements are refused until it is rolled back.",
             threadId(), static_cast<void*>(this), dbFile_.c_str());
    }
}

int SQLiteDB::runStatementInt(sqlite3_stmt* stmt, krGuard& guard) {
    if (stmt == nullptr) {
        return 0;
    }
    return answerStepInt(stepStatementInt(stmt), stmt, guard);
}

int SQLiteDB::stepStatementInt(sqlite3_stmt* stmt) {
    // Only while the disk was full: whether this statement ends a transaction.
    const bool inTransaction = fullReports_.full && sqlite3_get_autocommit(db_) == 0;
    const int rc = stepRetryingBusy(stmt, kRunBusy, dbFile_, nullptr);
    if ((rc == SQLITE_ROW || rc == SQLITE_DONE) && fullReports_.full) {
        noteSuccessWhileFullInt(stmt, inTransaction);
    }
    return rc;
}

int SQLiteDB::answerStepInt(int rc, sqlite3_stmt* stmt, krGuard& guard) {
    if (rc == SQLITE_LOCKED) {
        return VORDA_ERR_LOCKED;
    }
    if (rc == SQLITE_DONE) {
        return _changes(db_);
    }
    if (rc == SQLITE_ROW) {
        VLOG_FN(LOG_TRACE, "runStatementInt", "statement returned a row: %s", sqlite3_sql(stmt));
        return _changes(db_);
    }
    if (rc == SQLITE_BUSY) {
        noteFailedStepInt();
        VLOG_FN(LOG_FAILURE, "runStatementInt", "%d: %s on %p, giving up.", threadId(), "busy",
                static_cast<void*>(stmt));
        return VORDA_ERR_FAILED;
    }
    const int err = stepErrorInt(rc, stmt, guard);
    if (err != 0) {
        return err;
    }
    return _changes(db_);
}

void SQLiteDB::noteSuccessWhileFullInt(sqlite3_stmt* stmt, bool inTransaction) {
    bool committed;
    if (inTransaction) {
        // A transaction that ended: committed by COMMIT or END, not rolled back.
        const char* sql = sqlite3_sql(stmt);
        while (sql != nullptr && (*sql == ' ' || *sql == '\t' || *sql == '\n')) {
            ++sql;
        }
        committed = sqlite3_get_autocommit(db_) != 0 && sql != nullptr &&
                    (strncasecmp(sql, "COMMIT", 6) == 0 || strncasecmp(sql, "END", 3) == 0);
    } else {
        committed = sqlite3_get_autocommit(db_) != 0 && !sqlite3_stmt_readonly(stmt);
    }
    if (committed) {
        fullReports_.full = false;
    }
}

void SQLiteDB::reportFullInt() {
    static const long long kReportEveryMicros = 60LL * 1000000;
    vekOsalTime_t now = {0, 0};
    vekOsalGetUptime(&now);
    const long long micros = now.sec * 1000000 + now.usec;
    if (!fullReports_.full) {
        fullReports_.full = true;
    } else if (micros - fullReports_.lastReport < kReportEveryMicros) {
        ++fullReports_.leftOut;
        return;
    } else {
        VLOG_FN(LOG_ALWAYS, "doErrorHandling", "%d full answers since the last report.",
                fullReports_.leftOut);
    }
    fullReports_.lastReport = micros;
    fullReports_.leftOut = 0;
    printAllSpaceInfo();
}

int SQLiteDB::runCmd(const std::string& sql) {
    DeliveryScope delivery;
    return runCmdFor(sql, boost::shared_ptr<TransactionState>());
}

int SQLiteDB::runCmdFor(const std::string& sql,
                        const boost::shared_ptr<TransactionState>& transaction) {
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    return runTextInt(sql, guard, AfterFailure::RunTheRest, transaction.get());
}

int SQLiteDB::runCmdInt(const std::string& sql, krGuard& guard) {
    return runCmdInt(sql, guard, AfterFailure::RunTheRest);
}

int SQLiteDB::runCmdInt(const std::string& sql, krGuard& guard, AfterFailure afterFailure) {
    return runTextInt(sql, guard, afterFailure, nullptr);
}

int SQLiteDB::runTextInt(const std::string& sql, krGuard& guard, AfterFailure afterFailure,
                         TransactionState* transaction) {
    const char* position = sql.c_str();
    long long remaining = static_cast<long long>(sql.size());
    int total = 0;
    int error = 0;
    for (;;) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        int rc = retryWhileLocked(guard, [&]() VORDA_REQUIRES(mutex_) {
            return prepareStatementInt(statement, position, static_cast<unsigned int>(remaining),
                                       &tail, guard);
        });
        if (statement == nullptr) {
            if (rc != 0) {
                VLOG(LOG_WARNING, "[%d %p] failed %d %s.", threadId(), static_cast<void*>(this), rc,
                     position);
                return rc;
            }
            if (error == 0) {
                // Only blanks, comments or semicolons are left.
                return 0;
            }
            // A statement before failed: blanks after it must not turn that into success.
            break;
        }

        bool refused = false;
        rc = runTextStatementInt(statement, transaction, refused, guard);
        if (rc >= 0) {
            total += rc;
        } else {
            error = rc;
        }
        sqlite3_reset(statement);
        sqlite3_finalize(statement);

        if (refused || (error != 0 && afterFailure == AfterFailure::Stop)) {
            break;
        }
        if (tail == nullptr || *tail == '\0') {
            break;
        }
        remaining -= tail - position;
        if (remaining <= 0) {
            break;
        }
        position = tail;
    }
    if (error == 0) {
        return total;
    }
    VLOG(LOG_WARNING, "[%d %p] Result %d.", threadId(), static_cast<void*>(this), error);
    return error;
}

int SQLiteDB::runTextStatementInt(sqlite3_stmt*& statement, TransactionState* transaction,
                                  bool& refused, krGuard& guard) {
    return retryWhileLocked(guard, [&]() VORDA_REQUIRES(mutex_) {
        const int admitted = admitInt(transaction, TransactionRole::member);
        if (admitted != kAdmitted) {
            refused = true;
            return admitted;
        }
        const int stepped = stepStatementInt(statement);
        if (stepped == SQLITE_CORRUPT || stepped == SQLITE_NOTADB || stepped == SQLITE_SCHEMA ||
            stepped == SQLITE_EMPTY) {
            // Finalised before the error handling rebuilds or reopens: a statement the registry
            // does not know would keep the old handle open, and with it a lock that keeps the
            // rebuild from holding the file, or the new handle waiting for it.
            sqlite3_finalize(statement);
            statement = nullptr;
        }
        return answerStepInt(stepped, statement, guard);
    });
}

int SQLiteDB::numChanges() {
    krGuard guard(&mutex_);
    int result = db_ != nullptr ? sqlite3_changes(db_) : VORDA_ERR_FAILED;
    VLOG(LOG_TRACE, "[%d %p] Result: %p %d.", threadId(), static_cast<void*>(this),
         static_cast<void*>(db_), result);
    return result;
}

int SQLiteDB::getLastPK() {
    krGuard guard(&mutex_);
    int result = VORDA_ERR_FAILED;
    if (db_ != nullptr) {
        // Only the low 32 bits of the row id, as the callers have always received them.
        result = static_cast<int>(static_cast<unsigned int>(
            static_cast<unsigned long long>(sqlite3_last_insert_rowid(db_))));
    }
    VLOG(LOG_TRACE, "[%d %p] Result: %p %d.", threadId(), static_cast<void*>(this),
         static_cast<void*>(db_), result);
    return result;
}

int SQLiteDB::reduceDB() {
    VLOG(LOG_ALWAYS, "Called.");
    runCmd("VACUUM;");
    return 0;
}

}  // namespace vorda
}  // namespace zo
