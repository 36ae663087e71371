#include "vorda/connection_impl.h"

#include <algorithm>
#include <list>
#include <utility>
#include <vector>

#include "log.h"
#include "report_delivery.h"
#include "schema_check.h"
#include "transaction_state.h"
#include "vorda/krguard.h"
#include "vorda/result.h"
#include "vorda/types.h"

namespace zo {
namespace vorda {

ConnectionImpl::ConnectionImpl(boost::shared_ptr<SQLiteDB> db, boost::shared_ptr<Schema> schema)
    : db_(std::move(db)), schema_(std::move(schema)), transaction_(new TransactionState()) {
    pthread_mutex_init(&mutex_, nullptr);
}

ConnectionImpl::~ConnectionImpl() {
    pthread_mutex_destroy(&mutex_);
}

// --- Commands and transactions -------------------------------------------------------------

boost::shared_ptr<Command> ConnectionImpl::createCommand() {
    krGuard guard(&mutex_);
    for (auto entry = commands_.begin(); entry != commands_.end();) {
        if (entry->lock()) {
            ++entry;
        } else {
            entry = commands_.erase(entry);
        }
    }
    boost::shared_ptr<CommandImpl> command(new CommandImpl(db_, transaction_));
    commands_.push_back(command);
    return command;
}

size_t ConnectionImpl::commandCount() const {
    krGuard guard(&mutex_);
    return commands_.size();
}

// REQUIRES mutex_ held by the caller for the whole run, so that two threads cannot begin (or
// commit) on one connection at once. The statement is prepared once; a failed preparation is
// tried again by executeNonQuery() from the stored text. The command is cached only after its
// prepareStatement returned: one whose preparation threw (allocation failure) is released
// again, since without its text it would run nothing and report success on every later call.
// Whether the transaction still stands is decided by the engine wrapper, under its mutex, right
// before the statement runs (SQLiteDB::TransactionRole).
int ConnectionImpl::runCached(boost::shared_ptr<CommandImpl>& command, const char* sql,
                              SQLiteDB::TransactionRole role) {
    if (!command) {
        boost::shared_ptr<CommandImpl> created(new CommandImpl(db_, transaction_));
        created->prepareStatement(sql);
        command.swap(created);
    }
    return command->executeNonQueryAs(role);
}

int ConnectionImpl::startTransaction() {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    return runCached(begin_, "BEGIN IMMEDIATE", SQLiteDB::TransactionRole::begin);
}

int ConnectionImpl::commitTransaction() {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    return runCached(commit_, "COMMIT TRANSACTION", SQLiteDB::TransactionRole::commit);
}

int ConnectionImpl::rollbackTransaction() {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    return runCached(rollback_, "ROLLBACK TRANSACTION", SQLiteDB::TransactionRole::rollback);
}

// --- Locking and engine services -----------------------------------------------------------

int ConnectionImpl::lockDB() {
    DeliveryScope delivery;
    // In WAL mode the file's lock is tried at once: a handle that waited for it at its next
    // write would hold the engine wrapper, and with it every user of the database, for as long
    // as another connection keeps the file open.
    if (!db_ || !db_->hasdb() || db_->lockExclusively() < 0) {
        VLOG(LOG_WARNING, "cannot lock database");
    }
    return 0;
}

int ConnectionImpl::unlockDB() {
    DeliveryScope delivery;
    if (!db_ || !db_->hasdb()) {
        VLOG(LOG_WARNING, "cannot unlock database");
        return 0;
    }
    if (db_->runCmd("PRAGMA locking_mode = NORMAL;") < 0) {
        VLOG(LOG_WARNING, "cannot unlock database");
    }
    // The engine gives up the locks kept in exclusive mode only at its next access to the
    // file; this probe is that access. Its result does not matter.
    db_->runCmd("select count(*) from  sqlite_master;");
    return 0;
}

int ConnectionImpl::getLastPK() {
    return db_ ? db_->getLastPK() : 0;
}

int ConnectionImpl::reduceDB() {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    return db_ ? db_->reduceDB() : 0;
}

// --- Schema check and repair ---------------------------------------------------------------

boost::shared_ptr<SQLiteDB> ConnectionImpl::engine() const {
    krGuard guard(&mutex_);
    return db_;
}

boost::shared_ptr<Schema> ConnectionImpl::schema() const {
    krGuard guard(&mutex_);
    return schema_;
}

// Each operation of the check and repair works on the schema as it is when it starts: a
// setSchema on another thread meanwhile cannot free it.

int ConnectionImpl::executeStatement(const std::string& sql) const {
    DeliveryScope delivery;
    return SchemaCheck(engine(), nullptr).executeStatement(sql);
}

int ConnectionImpl::fetchDBValue(const std::string& sql) const {
    DeliveryScope delivery;
    return SchemaCheck(engine(), nullptr).fetchDBValue(sql);
}

int ConnectionImpl::getSchemaVersion() {
    DeliveryScope delivery;
    return SchemaCheck(engine(), nullptr).getSchemaVersion();
}

int ConnectionImpl::checkForTableExistence(const std::string& name) const {
    DeliveryScope delivery;
    return SchemaCheck(engine(), nullptr).checkForTableExistence(name);
}

int ConnectionImpl::checkDatabase() {
    DeliveryScope delivery;
    return SchemaCheck(engine(), schema()).checkDatabase();
}

int ConnectionImpl::rebuildDatabase() {
    DeliveryScope delivery;
    return SchemaCheck(engine(), schema()).rebuildDatabase(false);
}

int ConnectionImpl::repairDatabase() {
    DeliveryScope delivery;
    return SchemaCheck(engine(), schema()).repairDatabase();
}

int ConnectionImpl::repairDatabaseWithMissingTables() {
    DeliveryScope delivery;
    return SchemaCheck(engine(), schema()).repairDatabaseWithMissingTables();
}

int ConnectionImpl::createOrUpdateTable(const std::string& name, const std::string& definition) {
    DeliveryScope delivery;
    return SchemaCheck(engine(), nullptr).createOrUpdateTable(name, definition);
}

int ConnectionImpl::rebuildIndices() {
    DeliveryScope delivery;
    return SchemaCheck(engine(), schema()).rebuildIndices();
}

int ConnectionImpl::createSchema(const std::string& schemaText) {
    DeliveryScope delivery;
    return SchemaCheck(engine(), nullptr).createSchema(schemaText);
}

int ConnectionImpl::setSchema(const std::string& schemaText) {
    const boost::shared_ptr<SQLiteDB> db = engine();
    return db ? db->setSchema(schemaText) : 0;
}

int ConnectionImpl::setSchema(boost::shared_ptr<Schema> schema) {
    {
        krGuard guard(&mutex_);
        schema_.swap(schema);
    }
    // The old schema, now in the argument, is released after the mutex.
    return 0;
}

}  // namespace vorda
}  // namespace zo
