#include "vorda/sqlitedb.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <typeinfo>

#include "log.h"
#include "sqlitedb_internal.h"
#include "strunc.h"
#include "vek_osal.h"
#include "vorda/types.h"
#include "vorda/vorda_stmt_impl.h"

namespace zo {
namespace vorda {

namespace {

// One hour: the engine waits this long inside every call before it answers busy.
const int kBusyTimeoutMs = 3600000;
// Open flags of every engine handle: read-write, serialized threading mode.
const int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;

// Retry budgets. Busy retries keep the mutex, so every user of the file waits with the caller;
// locked retries release it between attempts and never give up.
const int kPrepareAttempts = 50;
const long long kPrepareBusyStepUs = 43248;
const int kStepBusyLimit = 50;
const long long kStepBusyFirstUs = 223214;
const long long kStepBusyStepUs = 23214;
const int kCloseBusyLimit = 5;
const long long kCloseBusyUs = 137232;
const long long kLockedStepUs = 137232;
const int kLockedMaxFactor = 15;

// Set by the first engine wrapper of the process, which writes the free-space report.
unsigned char spaceReported = 0;  // accessed atomically: wrappers may be made on any thread

// The engine handle is read without the mutex only by hasdb's trace line; every store goes
// through here so that read is never a data race.
void _storeHandle(sqlite3** slot, sqlite3* handle) {
    __atomic_store_n(slot, handle, __ATOMIC_RELAXED);
}

// The operating system's error number of the main database file of handle.
int _lastErrno(sqlite3* handle) {
    int error = 0;
    if (handle != nullptr) {
        sqlite3_file_control(handle, "main", SQLITE_FCNTL_LAST_ERRNO, &error);
    }
    return error;
}

// Removes a journal, WAL or shared-memory file left beside a database that is rebuilt.
void _removeStale(const std::string& path) {
    if (remove(path.c_str()) != 0 && errno != ENOENT) {
        int error = errno;
        VLOG_FN(LOG_FAILURE, "rebuildDBInt", "cannot remove %s; error %i: %s", path.c_str(), error,
                strerror(error));
    }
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

// Closes the handle in *slot and empties the slot. Statements that are not registered (those
// of a text being run) may still be alive: the handle then goes away when the last of them is
// finalised instead of staying open for good.
void _closeHandle(sqlite3** slot) {
    sqlite3* handle = *slot;
    _storeHandle(slot, nullptr);
    if (sqlite3_close(handle) == SQLITE_BUSY) {
        sqlite3_close_v2(handle);
    }
}

// Collects "DROP ... IF EXISTS" statements for every table and view listed (type, name).
int _collectDrop(void* out, int, char** cells, char**) {
    std::string& drops = *static_cast<std::string*>(out);
    drops += std::string("DROP ") + (cells[0] != nullptr && cells[0][0] == 'v' ? "VIEW" : "TABLE") +
             " IF EXISTS \"";
    for (const char* c = cells[1] != nullptr ? cells[1] : ""; *c != '\0'; ++c) {
        drops += *c == '"' ? std::string("\"\"") : std::string(1, *c);
    }
    drops += "\";";
    return 0;
}

// Rebuilds a readable file through the engine, under its locks: in one exclusive transaction
// every table and view goes, the user version returns to 0 and the schema text runs. Other
// processes that have the file open wait for the lock and then find the new schema. Emptying
// the file under them instead lets their transactions go on in a file that is being rebuilt:
// commits they are told succeeded vanish, and one of them may take the emptied file for corrupt
// and rebuild it with its own, older schema. True when done; false, with nothing changed, when
// the file cannot be locked or read or the schema text fails in it: the caller then empties the
// file as before. Runs on the handle directly, outside the error handling: what fails here is
// met again, and handled, by the emptying rebuild.
bool _rebuildInPlace(sqlite3* handle, const std::string& path, const std::string& schema) {
    if (handle == nullptr || sqlite3_get_autocommit(handle) == 0) {
        return false;
    }
    std::string drops;
    char* message = nullptr;
    int rc = sqlite3_exec(handle, "PRAGMA foreign_keys = OFF; BEGIN EXCLUSIVE;", nullptr, nullptr,
                          &message);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(handle,
                          "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'view') "
                          "AND substr(name, 1, 7) <> 'sqlite_'",
                          _collectDrop, &drops, &message);
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(handle, (drops + "PRAGMA user_version = 0;").c_str(), nullptr, nullptr,
                          &message);
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(handle, schema.c_str(), nullptr, nullptr, &message);
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(handle, "COMMIT;", nullptr, nullptr, &message);
    }
    if (rc != SQLITE_OK) {
        VLOG_FN(LOG_WARNING, "rebuildReadableInt", "cannot rebuild %s in place: %i %s.",
                path.c_str(), rc, message != nullptr ? message : "");
        if (sqlite3_get_autocommit(handle) == 0) {
            sqlite3_exec(handle, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_free(message);
    sqlite3_exec(handle, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK;
}

// Runs the settings every new handle gets; the caller's own result stands whatever they do.
// Takes a copy: a locked back-off lets other threads store new settings meanwhile.
void _applySettings(SQLiteDB& db, const std::string settings, krGuard& guard) {
    if (settings.empty()) {
        return;
    }
    int rc = db.runCmdInt(settings, guard);
    if (rc < 0) {
        VLOG(LOG_WARNING, "[%d %p] handle settings failed: %d.", threadId(),
             static_cast<void*>(&db), rc);
    }
}

// The statement object behind stmt when it is exactly a VordaStmtImpl, as every statement the
// wrapper hands out is: found without the hierarchy walk of a dynamic cast, which would
// otherwise run on every step, reset and read. Null otherwise.
VordaStmtImpl* _ownStmtImpl(const boost::shared_ptr<VordaStmt>& stmt) {
    VordaStmt* object = stmt.get();
    return object != nullptr && typeid(*object) == typeid(VordaStmtImpl)
               ? static_cast<VordaStmtImpl*>(object)
               : nullptr;
}

// The statement object behind stmt; null for an empty pointer or one this wrapper did not make.
VordaStmtImpl* _stmtImpl(const boost::shared_ptr<VordaStmt>& stmt) {
    VordaStmtImpl* own = _ownStmtImpl(stmt);
    return own != nullptr ? own : dynamic_cast<VordaStmtImpl*>(stmt.get());
}

// The statement's SQL as the "failed" line of the error handler shows it; only built when that
// line is written.
std::string _failedSql(sqlite3_stmt* stmt) {
    if (stmt == nullptr) {
        return "[no stmt]";
    }
    const char* sql = sqlite3_sql(stmt);
    return sql != nullptr ? _strunc(sql) : std::string("[no cmd]");
}

// Marks a rebuild as running for the life of the object.
class RebuildScope {
  public:
    explicit RebuildScope(int& depth) : depth_(depth) { ++depth_; }
    ~RebuildScope() { --depth_; }
    RebuildScope(const RebuildScope&) = delete;
    RebuildScope& operator=(const RebuildScope&) = delete;

  private:
    int& depth_;
};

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

SQLiteDB::SQLiteDB() : db_(nullptr), rebuildDepth_(0) {
    columnNames_.stmt = nullptr;
    pthread_mutex_init(&mutex_, nullptr);
    if (__atomic_exchange_n(&spaceReported, 1, __ATOMIC_RELAXED) == 0) {
        printAllSpaceInfo();
    }
}

// Closing is explicit (closedb): the handle and the statements are left as they are.
SQLiteDB::~SQLiteDB() {
    pthread_mutex_destroy(&mutex_);
}

int SQLiteDB::opendb(const std::string& path, bool create) {
    VLOG(LOG_TRACE, "[%d %p] Called, %s.", threadId(), static_cast<void*>(this), path.c_str());
    krGuard guard(&mutex_);
    if (db_ != nullptr) {
        VLOG(LOG_ALWAYS, "Trying to open %s, but %s is open.", path.c_str(), dbFile_.c_str());
        return path == dbFile_ ? 0 : VORDA_ERR_NOT_OPEN;
    }
    dbFile_ = path;
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle,
                             create ? (kOpenFlags | SQLITE_OPEN_CREATE) : kOpenFlags, nullptr);
    _storeHandle(&db_, handle);
    if (rc != SQLITE_OK) {
        int error = _lastErrno(db_);
        if (rc == SQLITE_CANTOPEN && !create) {
            return VORDA_ERR_WRONG_VERSION;
        }
        VLOG(LOG_FAILURE, "sqlite3_open returned %i (%s): %s", rc, sqlite3_errmsg(db_),
             strerror(error));
        return create ? rebuildDBInt(guard) : VORDA_ERR_FAILED;
    }
    rc = sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (rc != SQLITE_OK) {
        VLOG(LOG_WARNING, "sqlite3_busy_timeout for '%s' returned %i (%s)", path.c_str(), rc,
             sqlite3_errmsg(db_));
    }
    _applySettings(*this, handleSettings_, guard);
    return 0;
}

int SQLiteDB::closedb() {
    VLOG(LOG_TRACE, "[%d %p] Called.", threadId(), static_cast<void*>(this));
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    const std::string path = dbFile_;
    dbFile_.clear();
    sqlite3* handle = db_;
    _storeHandle(&db_, nullptr);
    closeStatementsInt();

    int rc = SQLITE_OK;
    int lockedAttempt = 1;
    int busyCount = 0;
    for (;;) {
        rc = sqlite3_close(handle);
        VLOG(LOG_TRACE, "[%d %p] close: %d.", threadId(), static_cast<void*>(this), rc);
        if (rc == SQLITE_LOCKED) {
            lockedBackoff(lockedAttempt, guard);
            ++lockedAttempt;
            continue;
        }
        if (rc == SQLITE_BUSY) {
            VLOG(LOG_WARNING, "%d: sqlite3_close on %s returned %i: connection busy", threadId(),
                 path.c_str(), rc);
            ++busyCount;
            sleepMicros(kCloseBusyUs);
            if (busyCount < kCloseBusyLimit) {
                continue;
            }
        }
        break;
    }
    if (rc == SQLITE_OK) {
        return 0;
    }
    if (rc == SQLITE_BUSY) {
        // A statement that is not registered (one of a text whose run is backing off) still
        // uses the handle: it goes away when that statement is finalised, instead of staying
        // open for good with whatever lock it holds.
        sqlite3_close_v2(handle);
    }
    VLOG(LOG_WARNING, "[%d %p] close: %d.", threadId(), static_cast<void*>(this), rc);
    return VORDA_ERR_FAILED;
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

// --- Statements ------------------------------------------------------------------------------

int SQLiteDB::prepareStatement(boost::shared_ptr<VordaStmt>& out, const std::string& sql) {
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
    int rc = prepareStatementInt(prepared, sql.data(), static_cast<unsigned int>(sql.size()),
                                 nullptr, guard);
    for (int attempt = 1; rc == VORDA_ERR_LOCKED; ++attempt) {
        if (!lockedBackoff(attempt, guard)) {
            break;
        }
        rc = prepareStatementInt(prepared, sql.data(), static_cast<unsigned int>(sql.size()),
                                 nullptr, guard);
    }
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
    for (int attempt = 1;; ++attempt) {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, static_cast<int>(length), &statement, tail);
        if (rc == SQLITE_OK) {
            columnNames_.stmt = nullptr;  // the new statement may have a finalised one's address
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

int usableStatement(SQLiteDB& db, const boost::shared_ptr<VordaStmt>& stmt, krGuard& guard,
                    sqlite3_stmt*& handle) {
    VordaStmtImpl* impl = _stmtImpl(stmt);
    handle = impl != nullptr ? impl->stmtGet() : nullptr;
    if (handle != nullptr) {
        return 0;
    }
    const int rc = db.recreateStatement(stmt, guard);
    handle = rc == 0 ? impl->stmtGet() : nullptr;
    return rc;
}

int SQLiteDB::recreateStatement(const boost::shared_ptr<VordaStmt>& stmt, krGuard& guard) {
    VordaStmtImpl* impl = _stmtImpl(stmt);
    if (impl == nullptr) {
        return VORDA_ERR_FAILED;
    }
    if (impl->stmtGet() != nullptr) {
        return 0;
    }
    const std::string sql = impl->getSQL();
    sqlite3_stmt* prepared = nullptr;
    int rc = 0;
    for (int attempt = 1;; ++attempt) {
        rc = prepareStatementInt(prepared, sql.data(), static_cast<unsigned int>(sql.size()),
                                 nullptr, guard);
        VLOG(LOG_TRACE, "prepare: %d %s.", rc, sql.c_str());
        if (rc != VORDA_ERR_LOCKED || !lockedBackoff(attempt, guard)) {
            break;
        }
    }
    if (prepared != nullptr) {
        impl->stmtSet(prepared);
    }
    return rc;
}

int SQLiteDB::resetStatement(boost::shared_ptr<VordaStmt> stmt) {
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
    VordaStmtImpl* own = _ownStmtImpl(stmt);
    if (own != nullptr && own->resetIfValid()) {
        return 0;
    }
    int rc = recreateStatement(stmt, guard);
    if (rc != 0) {
        return rc;
    }
    return stmt->reset();
}

int SQLiteDB::finalizeStatement(boost::shared_ptr<VordaStmt> stmt) {
    krGuard guard(&mutex_);
    if (!stmt) {
        return 0;
    }
    return stmt->finalize();
}

// --- Execution -------------------------------------------------------------------------------

int SQLiteDB::runStatement(boost::shared_ptr<VordaStmt> stmt) {
    VLOG(LOG_TRACE, "[%d %p] Called, %p.", threadId(), static_cast<void*>(this),
         static_cast<void*>(stmt.get()));
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        VLOG(LOG_FAILURE, "called on closed database");
        return VORDA_ERR_NOT_OPEN;
    }
    for (int attempt = 1;; ++attempt) {
        sqlite3_stmt* handle = nullptr;
        int rc = usableStatement(*this, stmt, guard, handle);
        if (rc != 0) {
            return rc;
        }
        rc = runStatementInt(handle, guard);
        VLOG(LOG_TRACE, "run: %d.", rc);
        if (rc != VORDA_ERR_LOCKED || !lockedBackoff(attempt, guard)) {
            return rc;
        }
    }
}

int SQLiteDB::runStatementInt(sqlite3_stmt* stmt, krGuard& guard) {
    if (stmt == nullptr) {
        return 0;
    }
    int busyCount = 0;
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_LOCKED) {
            VLOG(LOG_FAILURE, "Locked, giving up.");
            return VORDA_ERR_LOCKED;
        }
        if (rc == SQLITE_ROW) {
            VLOG(LOG_TRACE, "statement returned a row: %s", sqlite3_sql(stmt));
            return _changes(db_);
        }
        if (rc == SQLITE_BUSY) {
            ++busyCount;
            VLOG(LOG_WARNING, "%d: busy on %p, %d, %s", threadId(), static_cast<void*>(stmt),
                 busyCount, dbFile_.c_str());
            sched_yield();
            sleepMicros(kStepBusyFirstUs + (busyCount - 1) * kStepBusyStepUs);
            sched_yield();
            if (busyCount < kStepBusyLimit) {
                continue;
            }
            VLOG(LOG_FAILURE, "%d: %s on %p, giving up.", threadId(), "busy",
                 static_cast<void*>(stmt));
            return VORDA_ERR_FAILED;
        }
        int err = doErrorHandling(rc, stmt, guard);
        if (err != 0) {
            return err;
        }
        return _changes(db_);
    }
}

int SQLiteDB::runCmd(const std::string& sql) {
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    return runCmdInt(sql, guard);
}

int SQLiteDB::runCmdInt(const std::string& sql, krGuard& guard) {
    const char* position = sql.c_str();
    long long remaining = static_cast<long long>(sql.size());
    int total = 0;
    int error = 0;
    for (;;) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        int rc = prepareStatementInt(statement, position, static_cast<unsigned int>(remaining),
                                     &tail, guard);
        for (int attempt = 1; rc == VORDA_ERR_LOCKED; ++attempt) {
            if (!lockedBackoff(attempt, guard)) {
                break;
            }
            rc = prepareStatementInt(statement, position, static_cast<unsigned int>(remaining),
                                     &tail, guard);
        }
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

        rc = runStatementInt(statement, guard);
        for (int attempt = 1; rc == VORDA_ERR_LOCKED; ++attempt) {
            if (!lockedBackoff(attempt, guard)) {
                break;
            }
            rc = runStatementInt(statement, guard);
        }
        if (rc >= 0) {
            total += rc;
        } else {
            error = rc;
        }
        sqlite3_reset(statement);
        sqlite3_finalize(statement);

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

int SQLiteDB::setSchema(const std::string& schemaText) {
    krGuard guard(&mutex_);
    schemaText_ = schemaText;
    return 0;
}

int SQLiteDB::setSchema(boost::shared_ptr<Schema> schema) {
    VLOG(LOG_TRACE, "[%d %p] Called.", threadId(), static_cast<void*>(this));
    krGuard guard(&mutex_);
    schemaText_ = schema ? schema->toString() : std::string();
    return 0;
}

int SQLiteDB::createTables(const std::string& schemaText) {
    VLOG(LOG_TRACE, "[%d %p] Called, %s.", threadId(), static_cast<void*>(this),
         schemaText.c_str());
    krGuard guard(&mutex_);
    schemaText_ = schemaText;
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    return rebuildReadableInt(guard);
}

int SQLiteDB::createTables(boost::shared_ptr<Schema> schema) {
    VLOG(LOG_TRACE, "[%d %p] Called.", threadId(), static_cast<void*>(this));
    krGuard guard(&mutex_);
    schemaText_ = schema ? schema->toString() : std::string();
    int rc = db_ != nullptr ? rebuildReadableInt(guard) : VORDA_ERR_NOT_OPEN;
    VLOG(LOG_TRACE, "Done: %d.", rc);
    return rc;
}

int SQLiteDB::reduceDB() {
    VLOG(LOG_ALWAYS, "Called.");
    runCmd("VACUUM;");
    return 0;
}

// --- Error recovery --------------------------------------------------------------------------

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
            printAllSpaceInfo();
            return VORDA_ERR_FULL;
        }
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA: {
            VLOG(LOG_FAILURE, "[%d %p] %d %p %s %s, reopen.", threadId(), static_cast<void*>(this),
                 rc, static_cast<void*>(stmt), dbFile_.c_str(), sqlite3_errmsg(db_));
            closeStatementsInt();
            _closeHandle(&db_);
            // Serialized like every other handle: it is shared by all threads of the process.
            sqlite3* handle = nullptr;
            int opened =
                sqlite3_open_v2(dbFile_.c_str(), &handle, kOpenFlags | SQLITE_OPEN_CREATE, nullptr);
            _storeHandle(&db_, handle);
            if (opened != SQLITE_OK) {
                VLOG(LOG_FAILURE, "[%d %p] reopen failed.", threadId(), static_cast<void*>(this));
            } else {
                sqlite3_busy_timeout(db_, kBusyTimeoutMs);
                _applySettings(*this, handleSettings_, guard);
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

int SQLiteDB::rebuildReadableInt(krGuard& guard) {
    // Up to the first zero byte, as the engine reads it.
    const std::string schema(schemaText_.c_str());
    if (schema.empty()) {
        return rebuildDBInt(guard);
    }
    closeStatementsInt();
    {
        // As on the new handle of the emptying rebuild, the settings run first (a journal mode
        // cannot change inside the transaction); corruption they meet is left to that rebuild.
        RebuildScope scope(rebuildDepth_);
        _applySettings(*this, handleSettings_, guard);
    }
    if (!_rebuildInPlace(db_, dbFile_, schema)) {
        return rebuildDBInt(guard);
    }
    VLOG(LOG_WARNING, "rebuilt the database '%s' in place", dbFile_.c_str());
    return 0;
}

int SQLiteDB::rebuildDBInt(krGuard& guard) {
    if (schemaText_.empty()) {
        VLOG(LOG_WARNING, "no schema available to rebuild database '%s'", dbFile_.c_str());
        return VORDA_ERR_SCHEMA;
    }
    RebuildScope scope(rebuildDepth_);
    VLOG(LOG_WARNING, "try to rebuild the database '%s'", dbFile_.c_str());
    closeStatementsInt();
    _closeHandle(&db_);

    // Nothing of the old content may come back: neither from a journal or WAL left beside
    // the file, nor from the file itself.
    _removeStale(dbFile_ + "-journal");
    _removeStale(dbFile_ + "-wal");
    _removeStale(dbFile_ + "-shm");
    if (truncate(dbFile_.c_str(), 0) != 0) {
        int error = errno;
        VLOG(LOG_FAILURE, "cannot truncate database; error %i: %s", error, strerror(error));
    }

    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(dbFile_.c_str(), &handle, kOpenFlags | SQLITE_OPEN_CREATE, nullptr);
    _storeHandle(&db_, handle);
    if (rc != SQLITE_OK) {
        int error = _lastErrno(db_);
        VLOG(LOG_FAILURE, "sqlite3_open for '%s' returned %i (%s): %s", dbFile_.c_str(), rc,
             sqlite3_errmsg(db_), strerror(error));
        return VORDA_ERR_FAILED;
    }
    rc = sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (rc != SQLITE_OK) {
        VLOG(LOG_WARNING, "sqlite3_busy_timeout for '%s' returned %i (%s)", dbFile_.c_str(), rc,
             sqlite3_errmsg(db_));
    }
    _applySettings(*this, handleSettings_, guard);

    // Up to the first zero byte, as the engine reads it.
    const std::string schema(schemaText_.c_str());
    runCmdInt("PRAGMA foreign_keys = OFF;", guard);
    runCmdInt("BEGIN EXCLUSIVE;", guard);
    int result = runCmdInt(schema, guard);
    runCmdInt("COMMIT;", guard);
    runCmdInt("PRAGMA foreign_keys = ON;", guard);
    if (result >= 0) {
        return 0;
    }
    VLOG(LOG_WARNING, "cannot create database schema for db %s", dbFile_.c_str());
    return VORDA_ERR_SCHEMA;
}

}  // namespace vorda
}  // namespace zo
