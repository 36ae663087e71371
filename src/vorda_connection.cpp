#include "vorda/connection_impl.h"

#include <algorithm>
#include <list>
#include <utility>
#include <vector>

#include "handle_sql.h"
#include "log.h"
#include "report_delivery.h"
#include "sql_text.h"
#include "transaction_state.h"
#include "vorda/krguard.h"
#include "vorda/result.h"
#include "vorda/types.h"

namespace zo {
namespace vorda {

namespace {

// The engine's refusal to prepare a statement on a table that does not exist arrives as
// VORDA_ERR_FAILED; for a value query that means the schema does not fit.
int _asSchemaError(int rc) {
    return rc == VORDA_ERR_FAILED ? VORDA_ERR_SCHEMA : rc;
}

char _asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the engine takes two names for one table: it matches them without regard to ASCII
// case, and byte for byte otherwise.
bool _sameTableName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && _asciiLower(a[i]) != _asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// The names of every table that the file's schema table lists (views and indices are no
// tables), in one query that reads the schema table and nothing else. 0, or the engine
// wrapper's code as it came: a failure to read is never taken for a missing table.
int _listedTables(SQLiteDB& db, std::vector<std::string>& names) {
    boost::shared_ptr<VordaStmt> stmt;
    int rc = db.prepareStatement(stmt, "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (rc != 0) {
        return rc;
    }
    RowCells cells;
    boost::shared_ptr<const ColumnNames> columns;
    while ((rc = db.queryStatementCells(stmt, cells, columns)) == 1) {
        names.push_back(cells.empty() ? std::string() : cells.front().text);
    }
    db.finalizeStatement(stmt);
    return rc;
}

// The check of Schema::setTableCheckByListing: the tables of the schema, in name order, that the
// file's schema table does not list as tables, into missing (only the first with firstOnly).
// Every table is traced, and a missing one logged, under the name of the row count's probe, as
// that probe writes them. 0, or the failure to list (logged for the first table; missing stays
// empty).
int _unlistedTables(const boost::shared_ptr<SQLiteDB>& db, const std::list<std::string>& tables,
                    bool firstOnly, std::vector<std::string>& missing) {
    if (tables.empty()) {
        return 0;
    }
    std::vector<std::string> listed;
    const int rc = db ? _listedTables(*db, listed) : VORDA_ERR_NOT_OPEN;
    if (rc != 0) {
        VLOG_FN(LOG_TRACE, "checkForTableExistence", "Called, %s.", tables.front().c_str());
        VLOG_FN(LOG_WARNING, "checkForTableExistence", "Cannot find table %s: %d.",
                tables.front().c_str(), rc);
        return rc;
    }
    for (const std::string& table : tables) {
        VLOG_FN(LOG_TRACE, "checkForTableExistence", "Called, %s.", table.c_str());
        const bool found = std::any_of(listed.begin(), listed.end(), [&](const std::string& name) {
            return _sameTableName(name, table);
        });
        if (found) {
            continue;
        }
        VLOG_FN(LOG_WARNING, "checkForTableExistence", "Cannot find table %s: %d.", table.c_str(),
                static_cast<int>(VORDA_ERR_SCHEMA));
        missing.push_back(table);
        if (firstOnly) {
            break;
        }
    }
    return 0;
}

}  // namespace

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

int ConnectionImpl::executeStatement(const std::string& sql) const {
    DeliveryScope delivery;
    const boost::shared_ptr<SQLiteDB> db = engine();
    if (!db) {
        return 0;
    }
    if (!db->hasdb()) {
        VLOG(LOG_WARNING, "no database opened");
        return 0;
    }
    boost::shared_ptr<VordaStmt> stmt;
    int rc = db->prepareStatement(stmt, sql);
    if (rc != 0 || !stmt) {
        return rc;
    }
    rc = db->runStatement(stmt, SQLiteDB::HeldByCaller());
    db->finalizeStatement(stmt, SQLiteDB::HeldByCaller());
    return rc;
}

int ConnectionImpl::queryValue(const std::string& sql, int& value) const {
    value = 0;
    const boost::shared_ptr<SQLiteDB> db = engine();
    if (!db) {
        return VORDA_ERR_NOT_OPEN;
    }
    boost::shared_ptr<VordaStmt> stmt;
    int rc = db->prepareStatement(stmt, sql);
    if (rc != 0 || !stmt) {
        return rc;
    }
    boost::shared_ptr<VordaSQLiteResult> row;
    rc = db->queryStatement(row, stmt, true);
    db->finalizeStatement(stmt, SQLiteDB::HeldByCaller());
    if (rc != 0) {
        return rc;
    }
    if (!row || row->columns.empty()) {
        return VORDA_ERR_SCHEMA;
    }
    const VordaResult& cell = row->columns.front();
    value = cell.type == RESULT_INTEGER ? static_cast<int>(cell.value) : 0;
    return 0;
}

int ConnectionImpl::fetchDBValue(const std::string& sql) const {
    DeliveryScope delivery;
    int value = 0;
    const int rc = queryValue(sql, value);
    return rc != 0 ? _asSchemaError(rc) : value;
}

int ConnectionImpl::getSchemaVersion() {
    DeliveryScope delivery;
    return fetchDBValue("PRAGMA user_version;");
}

// Missing only on the engine's own word: the schema table does not list it. A probe that fails
// otherwise (an I/O error, a busy or corrupt file) is that failure, never a missing table, so
// that nothing is dropped or created because of it. The schema table is asked only when the
// count failed, so that a table that is there costs one query, as ever.
int ConnectionImpl::checkForTableExistence(const std::string& name) const {
    DeliveryScope delivery;
    VLOG(LOG_TRACE, "Called, %s.", name.c_str());
    int rows = 0;
    int rc = queryValue("SELECT COUNT(*) FROM " + plainOrQuotedIdentifier(name), rows);
    if (rc == 0 && rows >= 0) {
        return 0;
    }
    int listed = 0;
    const int asked = queryValue(listingQuery("", true, quotedLiteral(name)), listed);
    if (asked != 0) {
        rc = asked;
    } else if (listed == 0) {
        rc = VORDA_ERR_SCHEMA;
    }
    VLOG(LOG_WARNING, "Cannot find table %s: %d.", name.c_str(), rc);
    return rc;
}

int ConnectionImpl::checkDatabase() {
    DeliveryScope delivery;
    VLOG(LOG_TRACE, "Called.");
    const boost::shared_ptr<Schema> wanted = schema();
    if (!wanted) {
        VLOG(LOG_WARNING, "No schema.");
        return VORDA_ERR_SCHEMA;
    }
    const int stored = getSchemaVersion();
    if (stored < 0) {
        VLOG(LOG_FAILURE, "getSchemaVersion returned %d.", stored);
        return stored == VORDA_ERR_FAILED ? VORDA_ERR_WRONG_VERSION : stored;
    }
    const int version = wanted->getSchemaVersion();
    if (stored != version) {
        VLOG(LOG_FAILURE, "Version mismatch: %d, %d.", stored, version);
        return VORDA_ERR_WRONG_VERSION;
    }
    if (wanted->getTableCheckByListing()) {
        std::vector<std::string> missing;
        const int rc = _unlistedTables(engine(), wanted->getTables(), true, missing);
        return rc != 0 ? rc : missing.empty() ? 0 : VORDA_ERR_SCHEMA;
    }
    for (const std::string& table : wanted->getTables()) {
        const int rc = checkForTableExistence(table);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int ConnectionImpl::rebuildDatabase() {
    DeliveryScope delivery;
    return rebuildDatabaseInt(false);
}

int ConnectionImpl::rebuildDatabaseIfOutdated() {
    DeliveryScope delivery;
    return rebuildDatabaseInt(true);
}

int ConnectionImpl::rebuildDatabaseInt(bool ifOutdated) {
    VLOG_FN(LOG_TRACE, "rebuildDatabase", "Called.");
    boost::shared_ptr<Schema> wanted;
    boost::shared_ptr<SQLiteDB> db;
    {
        krGuard guard(&mutex_);
        if (!schema_) {
            return 0;
        }
        if (!db_) {
            VLOG_FN(LOG_WARNING, "rebuildDatabase", "no sqldb");
            return VORDA_ERR_NOT_OPEN;
        }
        wanted = schema_;
        db = db_;
    }
    if (!db->hasdb()) {
        VLOG_FN(LOG_WARNING, "rebuildDatabase", "no database opened");
        return VORDA_ERR_NOT_OPEN;
    }
    return ifOutdated ? db->createTablesIfOutdated(wanted) : db->createTables(wanted);
}

int ConnectionImpl::repairDatabase() {
    DeliveryScope delivery;
    VLOG(LOG_TRACE, "Called.");
    executeStatement("PRAGMA foreign_keys = OFF;");
    const int rc = repairDatabaseWithMissingTables();
    executeStatement("PRAGMA foreign_keys = ON;");
    return rc;
}

int ConnectionImpl::repairDatabaseWithMissingTables() {
    DeliveryScope delivery;
    const boost::shared_ptr<Schema> wanted = schema();
    if (!wanted) {
        VLOG(LOG_WARNING, "No schema.");
        return 0;
    }
    std::vector<std::pair<std::string, std::string> > missing;
    if (wanted->getTableCheckByListing()) {
        std::vector<std::string> unlisted;
        const int rc = _unlistedTables(engine(), wanted->getTables(), false, unlisted);
        if (rc != 0) {
            return rc;
        }
        for (const std::string& table : unlisted) {
            missing.emplace_back(table, wanted->getTableDefinition(table));
        }
    } else {
        for (const std::string& table : wanted->getTables()) {
            const int rc = checkForTableExistence(table);
            if (rc == VORDA_ERR_SCHEMA) {
                missing.emplace_back(table, wanted->getTableDefinition(table));
            } else if (rc != 0) {
                return rc;
            }
        }
    }
    const boost::shared_ptr<SQLiteDB> db = engine();
    if (missing.empty() || !db) {
        return 0;
    }
    // Created in one exclusive transaction that checks again which tables are missing: another
    // master may have created them meanwhile, and its clients may have written rows to them.
    return db->createMissingTables(missing, wanted->getSchemaVersion());
}

int ConnectionImpl::createOrUpdateTable(const std::string& name, const std::string& definition) {
    DeliveryScope delivery;
    VLOG(LOG_WARNING, "recreate table %s", name.c_str());
    executeStatement("DROP TABLE IF EXISTS " + plainOrQuotedIdentifier(name) + ";");
    executeStatement(definition);
    return 0;
}

int ConnectionImpl::rebuildIndices() {
    DeliveryScope delivery;
    const boost::shared_ptr<Schema> wanted = schema();
    if (!wanted) {
        return 0;
    }
    for (const std::string& index : wanted->getIndices()) {
        VLOG(LOG_WARNING, "recreate index %s", index.c_str());
        executeStatement("DROP INDEX IF EXISTS " + plainOrQuotedIdentifier(index) + ";");
        executeStatement(wanted->getIndexDefinition(index));
    }
    return 0;
}

int ConnectionImpl::createSchema(const std::string& schemaText) {
    DeliveryScope delivery;
    const boost::shared_ptr<SQLiteDB> db = engine();
    if (!db) {
        return 0;
    }
    if (!db->hasdb()) {
        VLOG(LOG_FAILURE, "no database opened");
        return VORDA_ERR_NOT_OPEN;
    }
    return db->createTables(schemaText);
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
