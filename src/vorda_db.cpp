// The database object: opening a file (in the steps below, and the state each outcome leaves),
// closing it, the state and the wait for it, connections and the schema, media registration and
// reopening, and the settings. Its mutex guards its fields and is held only for short field
// accesses and while it calls into the engine wrapper or a connection for a setting or a schema
// (its mutex first, then theirs); never across the engine wrapper's open or close, the schema
// check, rebuild or repair (SchemaCheck, called directly), or a call into the media binding,
// which may call its opendb. The engine wrapper never calls back into it: a rebuild or reopen
// the wrapper makes on its own leaves the state as it is.

#include "vorda/db_intf_impl.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <list>

#include "db_state.h"
#include "log.h"
#include "report_delivery.h"
#include "schema_check.h"
#include "vek_osal.h"
#include "vorda/connection_impl.h"
#include "vorda/krguard.h"
#include "vorda/sqlitedb.h"
#include "vorda/vorda_kemo2.h"

namespace zo {
namespace vorda {

namespace {

const size_t kPragmaBufferSize = 1024;

// Engine names of the enum settings; null for a value outside the table.
const char* _syncModeName(int mode) {
    static const char* const names[] = {"FULL", "OFF", "NORMAL"};
    return mode >= 0 && mode < 3 ? names[mode] : nullptr;
}

const char* _journalModeName(int mode) {
    static const char* const names[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
    return mode >= 0 && mode < 6 ? names[mode] : nullptr;
}

const char* _boolName(bool on) {
    return on ? "TRUE" : "FALSE";
}

const char* const kDbSizeFormat = "PRAGMA max_page_count = %d;";
const char* const kSyncModeFormat = "PRAGMA synchronous = %s;";
const char* const kJournalModeFormat = "PRAGMA journal_mode = %s;";
const char* const kReadUncommittedFormat = "PRAGMA read_uncommitted = %s;";

// One PRAGMA text, formatted into a buffer of 1024 bytes (at most 1023 characters).
template <typename Value>
std::string _pragma(const char* format, Value value) {
    char buffer[kPragmaBufferSize];
    snprintf(buffer, sizeof(buffer), format, value);
    buffer[kPragmaBufferSize - 1] = '\0';
    return buffer;
}

// Stores value into setting; whether that changed it.
template <typename Value>
bool _changed(Value& setting, Value value) {
    if (setting == value) {
        return false;
    }
    setting = value;
    return true;
}

int64_t _micros(const vekOsalTime_t& time) {
    return time.sec * 1000000 + time.usec;
}

timespec _deadlineAfter(int64_t micros) {
    vekOsalTime_t now = {0, 0};
    vekOsalGetTime(&now);
    const int64_t at = _micros(now) + micros;
    timespec deadline;
    // Where time_t has 32 bits a far deadline would wrap into the past, and every wait on it
    // would return at once: wait until the last second it holds instead.
    const int64_t latest = std::numeric_limits<time_t>::max();
    if (at / 1000000 >= latest) {
        deadline.tv_sec = static_cast<time_t>(latest);
        deadline.tv_nsec = 0;
        return deadline;
    }
    deadline.tv_sec = static_cast<time_t>(at / 1000000);
    deadline.tv_nsec = static_cast<long>(at % 1000000) * 1000;
    return deadline;
}

// The master's foreign keys, on once the file holds its schema, with the lines the open has
// always written for this statement under the name of the command that ran it.
void _foreignKeysOn(SQLiteDB& engine, const void* object) {
    static const char* const kSql = "PRAGMA foreign_keys=ON";
    VLOG_FN(LOG_TRACE, "executeNonQuery", "[%d %p] %s.", threadId(), object, kSql);
    const int rc = engine.runCmd(kSql);
    if (rc < 0) {
        VLOG_FN(LOG_FAILURE, "executeNonQuery", "sql failed: %d, %s", rc, kSql);
    }
    VLOG_FN(LOG_TRACE, "executeNonQuery", "[%d %p] Result %d.", threadId(), object, rc);
}

}  // namespace

DBIntfImpl::DBIntfImpl()
    : engine_(new SQLiteDB()),
      sizeLimit_(-1),
      syncMode_(SYNC_FULL),
      journalMode_(JOURNAL_DELETE),
      readUncommitted_(false),
      removeOnOpen_(false),
      state_(CLOSED),
      registrationKind_(0) {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&opened_, nullptr);
    krGuard guard(&mutex_);
    storeHandleSettingsInt();
}

DBIntfImpl::~DBIntfImpl() {
    // The binding's destructor waits for a media callback in flight, which may call into this
    // object: delete it first, with no lock held.
    boost::shared_ptr<VordaKEMO2> binding;
    {
        krGuard guard(&mutex_);
        binding.swap(media_);
    }
    binding.reset();
    pthread_cond_destroy(&opened_);
    pthread_mutex_destroy(&mutex_);
}

// --- Connections and schema ----------------------------------------------------------------

void DBIntfImpl::pruneConnectionsInt() {
    for (std::list<boost::weak_ptr<ConnectionImpl> >::iterator it = connections_.begin();
         it != connections_.end();) {
        if (it->expired()) {
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

boost::shared_ptr<Connection> DBIntfImpl::createConnection() {
    krGuard guard(&mutex_);
    pruneConnectionsInt();
    boost::shared_ptr<ConnectionImpl> connection(new ConnectionImpl(engine_, schema_));
    connections_.push_back(connection);
    return connection;
}

int DBIntfImpl::setSchema(boost::shared_ptr<Schema> schema) {
    krGuard guard(&mutex_);
    schema_ = schema;
    for (std::list<boost::weak_ptr<ConnectionImpl> >::iterator it = connections_.begin();
         it != connections_.end();) {
        // Taking the pointer is the test: a connection that goes meanwhile yields null.
        boost::shared_ptr<ConnectionImpl> connection = it->lock();
        if (!connection) {
            it = connections_.erase(it);
            continue;
        }
        connection->setSchema(schema);
        ++it;
    }
    engine_->setSchema(schema);
    return 0;
}

int DBIntfImpl::setSchema(const std::string& schemaText) {
    krGuard guard(&mutex_);
    engine_->setSchema(schemaText);
    return 0;
}

std::size_t DBIntfImpl::connectionEntries() const {
    krGuard guard(&mutex_);
    return connections_.size();
}

// --- Opening and closing -------------------------------------------------------------------

// The state an open leaves, as the steps below decide it:
// - OPEN when the engine wrapper holds a handle at the end, and waiters are woken then.
// - The engine's open failed: OPEN_FAILED for a master (it may create the file, so the open
//   itself failed), CLOSED_FOR_REBUILD for a client (the file is missing or unreadable: only a
//   master can build it).
// - The check failed: a master's rebuild or repair that failed leaves OPEN_FAILED and is the
//   answer (a file without its schema is no open database); a client leaves the file to the
//   master, in CLOSED_FOR_REBUILD (another version, or a damaged file) or CLOSED_FOR_REPAIR (a
//   table missing), and answers -EAGAIN.
// - VORDA_ERR_NOT_OPEN from the engine wrapper: it has another file open still (one the close
//   before could not close, or one that another thread's open has opened meanwhile). That file
//   is what this object has open, so the state is OPEN; the open that opened it wakes the
//   waiters.
int DBIntfImpl::opendb(const std::string& path, bool dbMaster) {
    DeliveryScope delivery;
    VLOG(LOG_TRACE, "Called: %s.", path.c_str());
    int rc = openEngine(path, dbMaster);
    if (rc < 0) {
        return answerFailedOpen(rc, dbMaster);
    }
    const boost::shared_ptr<Schema> schema = settingsAndSchema(path);
    if (schema && !checkOpenedFile(path, dbMaster, schema, rc)) {
        return rc;
    }
    return publishOpen(rc);
}

int DBIntfImpl::openEngine(const std::string& path, bool dbMaster) {
    const bool closing = engine_->hasdb();
    if (closing) {
        VLOG_FN(LOG_WARNING, "opendb", "Closing DB for opendb.");
        closedb();
    }
    bool removeFile;
    {
        krGuard guard(&mutex_);
        if (closing) {
            state_ = CLOSED_FOR_OPENDB;
        }
        lastPath_ = path;
        removeFile = removeOnOpen_;
        removeOnOpen_ = false;
    }
    if (removeFile) {
        VLOG_FN(LOG_ALWAYS, "opendb", "Removing %s.", path.c_str());
        if (remove(path.c_str()) != 0) {
            VLOG_RAW(LOG_FAILURE, "Removing failed: %d.", errno);
        }
    }
    return engine_->opendb(path, dbMaster);
}

int DBIntfImpl::answerFailedOpen(int rc, bool dbMaster) {
    if (rc == VORDA_ERR_NOT_OPEN) {
        krGuard guard(&mutex_);
        state_ = OPEN;
        return rc;
    }
    closedb();
    if (rc != VORDA_ERR_WRONG_VERSION || dbMaster) {
        VLOG_FN(LOG_FAILURE, "opendb", "opendb failed: %d.", rc);
    }
    krGuard guard(&mutex_);
    state_ = dbMaster ? OPEN_FAILED : CLOSED_FOR_REBUILD;
    return rc;
}

// The settings (size limit, synchronous and journal mode, read-uncommitted) are in force
// already: the engine wrapper ran them on the new handle, under its mutex, before any other user
// of the file could run a statement. They are only traced here, not run again.
boost::shared_ptr<Schema> DBIntfImpl::settingsAndSchema(const std::string& path) {
    syncMode_t syncMode;
    journalMode_t journalMode;
    bool readUncommitted;
    boost::shared_ptr<Schema> schema;
    {
        krGuard guard(&mutex_);
        syncMode = syncMode_;
        journalMode = journalMode_;
        readUncommitted = readUncommitted_;
        schema = schema_;
    }
    VLOG_FN(LOG_TRACE, "opendb",
            "For file \"%s\": syncMode==%d, journalMode==%d, readUncommitted==%d.", path.c_str(),
            static_cast<int>(syncMode), static_cast<int>(journalMode), readUncommitted ? 1 : 0);
    return schema;
}

bool DBIntfImpl::checkOpenedFile(const std::string& path, bool dbMaster,
                                 const boost::shared_ptr<Schema>& schema, int& rc) {
    const std::list<std::string> tables = schema->getTables();
    for (const std::string& kept : schema->getKeptTables()) {
        if (std::find(tables.begin(), tables.end(), kept) == tables.end()) {
            VLOG_FN(LOG_WARNING, "opendb",
                    "setKeepRows(%s): the schema holds no such table; ignored.", kept.c_str());
        }
    }
    const SchemaCheck check(engine_, schema);
    int checked = check.checkDatabase();
    if (dbMaster && checked == VORDA_ERR_CORRUPT) {
        // The engine wrapper met a corrupt file during the check and, as master, rebuilt it: the
        // check runs again on what is there now.
        checked = check.checkDatabase();
    }
    if (dbMaster) {
        checked = mendAsMaster(check, *schema, checked);
        if (checked != 0) {
            rc = checked;
            return false;
        }
    } else {
        rc = reportAsClient(path, *schema, checked, rc);
    }
    return true;
}

int DBIntfImpl::mendAsMaster(const SchemaCheck& check, const Schema& schema, int checked) {
    if (checked == VORDA_ERR_WRONG_VERSION) {
        VLOG_FN(LOG_ALWAYS, "opendb", "Wrong version, rebuilding.");
        checked = check.rebuildDatabase(true);
    } else if (checked == VORDA_ERR_SCHEMA) {
        VLOG_FN(LOG_ALWAYS, "opendb", "Repair needed.");
        checked = check.repairDatabase();
    }
    if (checked == 0 && schema.getIntegrityCheck()) {
        // Damage the schema check does not read: rebuilt before the open answers.
        checked = engine_->checkIntegrity(true);
    }
    if (checked != 0) {
        // A file without its schema is no open database: the failure is the answer.
        VLOG_FN(LOG_ALWAYS, "opendb", "Cannot create database schema. Error %d.", checked);
        closedb();
        krGuard guard(&mutex_);
        state_ = OPEN_FAILED;
        return checked;
    }
    _foreignKeysOn(*engine_, this);
    return 0;
}

int DBIntfImpl::reportAsClient(const std::string& path, const Schema& schema, int checked, int rc) {
    if (checked == 0 && schema.getIntegrityCheck()) {
        // Only the master rebuilds: a client reports the damage and opens as it is.
        const int integrity = engine_->checkIntegrity(false);
        if (integrity != 0) {
            VLOG_FN(LOG_FAILURE, "opendb",
                    "Integrity check of %s: %d; opened as it is, for the master to rebuild.",
                    path.c_str(), integrity);
        }
    } else if (checked != 0) {
        VLOG_FN(LOG_WARNING, "opendb", "checkDatabase() returns %d, but I'm not dbMaster.",
                checked);
        closedb();
        krGuard guard(&mutex_);
        // A version it cannot use, or a file that is corrupt or not a database: only a master
        // can build it anew.
        state_ = checked == VORDA_ERR_WRONG_VERSION || checked == VORDA_ERR_CORRUPT
                     ? CLOSED_FOR_REBUILD
                     : CLOSED_FOR_REPAIR;
        return -EAGAIN;
    }
    return rc;
}

int DBIntfImpl::publishOpen(int rc) {
    int state;
    {
        krGuard guard(&mutex_);
        if (engine_->hasdb()) {
            state_ = OPEN;
            pthread_cond_broadcast(&opened_);
        }
        state = state_;
    }
    VLOG_FN(LOG_TRACE, "opendb", "Done: %d, state %s.", rc, dbStateName(state));
    return rc;
}

int DBIntfImpl::closedb() {
    VLOG(LOG_TRACE, "Called.");
    boost::shared_ptr<VordaKEMO2> binding;
    {
        krGuard guard(&mutex_);
        // Only a handle this call tried to close can be "still open". With nothing to close, a
        // handle that appears meanwhile is an open running on another thread (a media
        // callback's); that open sets the state once it is done, so it comes after this close,
        // which still takes the binding out.
        const bool closing = engine_->hasdb();
        if (closing) {
            guard.unlock();
            engine_->closedb();
            guard.lock();
        }
        if (closing && engine_->hasdb()) {
            VLOG(LOG_WARNING, "Db still open after closedb.");
        } else {
            binding.swap(media_);
            state_ = CLOSED;
        }
    }
    VLOG(LOG_TRACE, "Deleting kemo2 handler.");
    // Without any lock: the binding's destructor waits for a media callback in flight, which
    // may itself be waiting for this object's mutex. When this closedb runs inside the
    // binding's own call of opendb, the binding is gone once that call returns.
    binding.reset();
    VLOG(LOG_TRACE, "Done.");
    return 0;
}

bool DBIntfImpl::hasdb() {
    krGuard guard(&mutex_);
    const bool handle = engine_->hasdb();
    if (handle && state_ == OPEN) {
        return true;
    }
    if (handle) {
        VLOG_RAW(LOG_ALWAYS, "hasdb() is true, but state is %d.", state_);
    }
    return false;
}

int DBIntfImpl::getState() const {
    krGuard guard(&mutex_);
    return state_;
}

void DBIntfImpl::setRemoveOnOpen(bool remove) {
    VLOG(LOG_ALWAYS, "Called: %d.", remove ? 1 : 0);
    krGuard guard(&mutex_);
    removeOnOpen_ = remove;
}

bool DBIntfImpl::waitForDB(int seconds) {
    krGuard guard(&mutex_);
    if (state_ == OPEN) {
        if (engine_->hasdb()) {
            return true;
        }
        VLOG_RAW(LOG_ALWAYS, "Db is open, but hasdb() is false.");
        const vekOsalTime_t second = {1, 0};
        vekOsalSleep(second);
        return false;
    }
    if (seconds <= 0) {
        VLOG_RAW(LOG_TRACE, "no sqldb yet, sleeping %d s", seconds);
        const vekOsalTime_t duration = {seconds, 0};
        vekOsalSleep(duration);
        return false;
    }

    const int64_t limit = static_cast<int64_t>(seconds) * 1000000;
    vekOsalTime_t start = {0, 0};
    vekOsalGetUptime(&start);
    timespec deadline = _deadlineAfter(limit);
    for (;;) {
        if (pthread_cond_timedwait(&opened_, &mutex_, &deadline) == 0) {
            return state_ == OPEN;
        }
        if (state_ == OPEN) {
            return true;
        }
        vekOsalTime_t elapsed = {0, 0};
        vekOsalGetUptime(&elapsed);
        vekOsalSubtractTime(&elapsed, &start);
        if (elapsed.sec >= seconds) {
            return false;
        }
        // Timed out early: the wall clock was moved. A deadline left in the past would make
        // every further wait return at once, so aim again from the clock as it is now.
        deadline = _deadlineAfter(limit - _micros(elapsed));
    }
}

// --- Media registration --------------------------------------------------------------------

int DBIntfImpl::registerDBFS(const std::string& medium, const std::string& path, bool dbMaster) {
    DeliveryScope delivery;
    boost::shared_ptr<VordaKEMO2> binding;
    {
        krGuard guard(&mutex_);
        if (media_) {
            VLOG(LOG_FAILURE, "kemo2 handler already running.");
            return -EINVAL;
        }
        VLOG(LOG_TRACE, "Create dbfs handler on %s for path %s.", medium.c_str(), path.c_str());
        binding.reset(new VordaKEMO2(this, dbMaster));
        media_ = binding;
        registrationKind_ = 1;
        mediumName_ = medium;
        registeredPath_ = path;
    }
    // The local reference keeps the binding alive through this call even when a closedb on
    // another thread, or the open it triggers, takes it out of media_.
    return binding->registerDatabaseFS(medium, path);
}

int DBIntfImpl::registerInternalDBFS(const std::string& path, bool dbMaster) {
    DeliveryScope delivery;
    boost::shared_ptr<VordaKEMO2> binding;
    {
        krGuard guard(&mutex_);
        if (media_) {
            VLOG(LOG_FAILURE, "kemo2 handler already running.");
            return -EINVAL;
        }
        VLOG(LOG_TRACE, "Create internal dbfs handler for path %s.", path.c_str());
        binding.reset(new VordaKEMO2(this, dbMaster));
        media_ = binding;
        registrationKind_ = 2;
        registeredPath_ = path;
    }
    return binding->registerInternalDatabaseFS(path);
}

void DBIntfImpl::reopendb(reopenMode_t mode, bool dbMaster) {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    const int before = state_;
    if (before == REOPENING) {
        VLOG(LOG_ALWAYS, "Already reopening.");
        return;
    }
    if (before != CLOSED_FOR_REBUILD && before != CLOSED_FOR_REPAIR && before != OPEN_FAILED) {
        VLOG(LOG_FAILURE, "Called in state %s, probably invalid.", dbStateName(before));
    }

    if (mode == REOPEN_DBFS && (registrationKind_ == 1 || registrationKind_ == 2)) {
        const int kind = registrationKind_;
        const std::string medium = mediumName_;
        const std::string path = registeredPath_;
        state_ = REOPENING;
        guard.unlock();
        const int rc =
            kind == 1 ? registerDBFS(medium, path, dbMaster) : registerInternalDBFS(path, dbMaster);
        if (rc < 0) {
            closedb();
            guard.lock();
            state_ = before;
        }
        return;
    }
    if (mode != REOPEN_DBFS && mode != REOPEN_FILE) {
        VLOG(LOG_FAILURE, "Reopen not possible.");
        return;
    }
    const std::string path = lastPath_;
    if (path.empty()) {
        VLOG(LOG_FAILURE, "Reopen not possible.");
        return;
    }
    state_ = REOPENING;
    guard.unlock();
    VLOG(LOG_TRACE, "Reopening %s.", path.c_str());
    opendb(path, dbMaster);
}

// --- Settings ------------------------------------------------------------------------------

void DBIntfImpl::storeHandleSettingsInt() {
    std::string sql;
    if (sizeLimit_ > 0) {
        sql += _pragma(kDbSizeFormat, sizeLimit_);
    }
    if (const char* name = _syncModeName(syncMode_)) {
        sql += _pragma(kSyncModeFormat, name);
    }
    if (const char* name = _journalModeName(journalMode_)) {
        sql += _pragma(kJournalModeFormat, name);
    }
    sql += _pragma(kReadUncommittedFormat, _boolName(readUncommitted_));
    engine_->setHandleSettings(sql);
}

int DBIntfImpl::setDBSize(int pages) {
    krGuard guard(&mutex_);
    if (_changed(sizeLimit_, pages)) {
        storeHandleSettingsInt();
    }
    return setDBSizeInt(engine_, pages);
}

int DBIntfImpl::setSyncMode(syncMode_t mode) {
    krGuard guard(&mutex_);
    if (_changed(syncMode_, mode)) {
        storeHandleSettingsInt();
    }
    return setSyncModeInt(engine_, mode);
}

int DBIntfImpl::setReadUncommitted(bool on) {
    krGuard guard(&mutex_);
    if (_changed(readUncommitted_, on)) {
        storeHandleSettingsInt();
    }
    return setReadUncommittedInt(engine_, on);
}

int DBIntfImpl::setJournalMode(journalMode_t mode) {
    krGuard guard(&mutex_);
    if (_changed(journalMode_, mode)) {
        storeHandleSettingsInt();
    }
    return setJournalModeInt(engine_, mode);
}

int DBIntfImpl::setSyncModeInt(boost::shared_ptr<SQLiteDB> engine, syncMode_t mode) {
    const char* name = _syncModeName(mode);
    if (!engine || name == nullptr) {
        return 0;
    }
    return engine->runCmd(_pragma(kSyncModeFormat, name));
}

int DBIntfImpl::setJournalModeInt(boost::shared_ptr<SQLiteDB> engine, journalMode_t mode) {
    const char* name = _journalModeName(mode);
    if (!engine || name == nullptr) {
        return 0;
    }
    return engine->runCmd(_pragma(kJournalModeFormat, name));
}

int DBIntfImpl::setReadUncommittedInt(boost::shared_ptr<SQLiteDB> engine, bool on) {
    if (!engine) {
        return 0;
    }
    return engine->runCmd(_pragma(kReadUncommittedFormat, _boolName(on)));
}

int DBIntfImpl::setDBSizeInt(boost::shared_ptr<SQLiteDB> engine, int pages) {
    if (!engine) {
        return 0;
    }
    return engine->runCmd(_pragma(kDbSizeFormat, pages));
}

}  // namespace vorda
}  // namespace zo
