#include "schema_check.h"

#include <algorithm>
#include <list>
#include <utility>
#include <vector>

#include "handle_sql.h"
#include "log.h"
#include "sql_text.h"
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

SchemaCheck::SchemaCheck(boost::shared_ptr<SQLiteDB> db, boost::shared_ptr<Schema> schema)
    : db_(std::move(db)), schema_(std::move(schema)) {}

// --- Statements and values -----------------------------------------------------------------

int SchemaCheck::executeStatement(const std::string& sql) const {
    if (!db_) {
        return 0;
    }
    if (!db_->hasdb()) {
        VLOG(LOG_WARNING, "no database opened");
        return 0;
    }
    boost::shared_ptr<VordaStmt> stmt;
    int rc = db_->prepareStatement(stmt, sql);
    if (rc != 0 || !stmt) {
        return rc;
    }
    rc = db_->runStatement(stmt, SQLiteDB::HeldByCaller());
    db_->finalizeStatement(stmt, SQLiteDB::HeldByCaller());
    return rc;
}

int SchemaCheck::queryValue(const std::string& sql, int& value) const {
    value = 0;
    if (!db_) {
        return VORDA_ERR_NOT_OPEN;
    }
    boost::shared_ptr<VordaStmt> stmt;
    int rc = db_->prepareStatement(stmt, sql);
    if (rc != 0 || !stmt) {
        return rc;
    }
    boost::shared_ptr<VordaSQLiteResult> row;
    rc = db_->queryStatement(row, stmt, true);
    db_->finalizeStatement(stmt, SQLiteDB::HeldByCaller());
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

int SchemaCheck::fetchDBValue(const std::string& sql) const {
    int value = 0;
    const int rc = queryValue(sql, value);
    return rc != 0 ? _asSchemaError(rc) : value;
}

int SchemaCheck::getSchemaVersion() const {
    return fetchDBValue("PRAGMA user_version;");
}

// --- The check -----------------------------------------------------------------------------

// Missing only on the engine's own word: the schema table does not list it. A probe that fails
// otherwise (an I/O error, a busy or corrupt file) is that failure, never a missing table, so
// that nothing is dropped or created because of it. The schema table is asked only when the
// count failed, so that a table that is there costs one query, as ever.
int SchemaCheck::checkForTableExistence(const std::string& name) const {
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

int SchemaCheck::checkDatabase() const {
    VLOG(LOG_TRACE, "Called.");
    if (!schema_) {
        VLOG(LOG_WARNING, "No schema.");
        return VORDA_ERR_SCHEMA;
    }
    const int stored = getSchemaVersion();
    if (stored < 0) {
        VLOG(LOG_FAILURE, "getSchemaVersion returned %d.", stored);
        return stored == VORDA_ERR_FAILED ? VORDA_ERR_WRONG_VERSION : stored;
    }
    const int version = schema_->getSchemaVersion();
    if (stored != version) {
        VLOG(LOG_FAILURE, "Version mismatch: %d, %d.", stored, version);
        return VORDA_ERR_WRONG_VERSION;
    }
    if (schema_->getTableCheckByListing()) {
        std::vector<std::string> missing;
        const int rc = _unlistedTables(db_, schema_->getTables(), true, missing);
        return rc != 0 ? rc : missing.empty() ? 0 : VORDA_ERR_SCHEMA;
    }
    for (const std::string& table : schema_->getTables()) {
        const int rc = checkForTableExistence(table);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// --- Repair and rebuild --------------------------------------------------------------------

int SchemaCheck::rebuildDatabase(bool ifOutdated) const {
    VLOG_FN(LOG_TRACE, "rebuildDatabase", "Called.");
    if (!schema_) {
        return 0;
    }
    if (!db_) {
        VLOG_FN(LOG_WARNING, "rebuildDatabase", "no sqldb");
        return VORDA_ERR_NOT_OPEN;
    }
    if (!db_->hasdb()) {
        VLOG_FN(LOG_WARNING, "rebuildDatabase", "no database opened");
        return VORDA_ERR_NOT_OPEN;
    }
    return ifOutdated ? db_->createTablesIfOutdated(schema_) : db_->createTables(schema_);
}

int SchemaCheck::repairDatabase() const {
    VLOG(LOG_TRACE, "Called.");
    executeStatement(kForeignKeysOff);
    const int rc = repairDatabaseWithMissingTables();
    executeStatement(kForeignKeysOn);
    return rc;
}

int SchemaCheck::repairDatabaseWithMissingTables() const {
    if (!schema_) {
        VLOG(LOG_WARNING, "No schema.");
        return 0;
    }
    std::vector<std::pair<std::string, std::string> > missing;
    if (schema_->getTableCheckByListing()) {
        std::vector<std::string> unlisted;
        const int rc = _unlistedTables(db_, schema_->getTables(), false, unlisted);
        if (rc != 0) {
            return rc;
        }
        for (const std::string& table : unlisted) {
            missing.emplace_back(table, schema_->getTableDefinition(table));
        }
    } else {
        for (const std::string& table : schema_->getTables()) {
            const int rc = checkForTableExistence(table);
            if (rc == VORDA_ERR_SCHEMA) {
                missing.emplace_back(table, schema_->getTableDefinition(table));
            } else if (rc != 0) {
                return rc;
            }
        }
    }
    if (missing.empty() || !db_) {
        return 0;
    }
    // Created in one exclusive transaction that checks again which tables are missing: another
    // master may have created them meanwhile, and its clients may have written rows to them.
    return db_->createMissingTables(missing, schema_->getSchemaVersion());
}

int SchemaCheck::createOrUpdateTable(const std::string& name, const std::string& definition) const {
    VLOG(LOG_WARNING, "recreate table %s", name.c_str());
    executeStatement("DROP TABLE IF EXISTS " + plainOrQuotedIdentifier(name) + ";");
    executeStatement(definition);
    return 0;
}

int SchemaCheck::rebuildIndices() const {
    if (!schema_) {
        return 0;
    }
    for (const std::string& index : schema_->getIndices()) {
        VLOG(LOG_WARNING, "recreate index %s", index.c_str());
        executeStatement("DROP INDEX IF EXISTS " + plainOrQuotedIdentifier(index) + ";");
        executeStatement(schema_->getIndexDefinition(index));
    }
    return 0;
}

int SchemaCheck::createSchema(const std::string& schemaText) const {
    if (!db_) {
        return 0;
    }
    if (!db_->hasdb()) {
        VLOG(LOG_FAILURE, "no database opened");
        return VORDA_ERR_NOT_OPEN;
    }
    return db_->createTables(schemaText);
}

}  // namespace vorda
}  // namespace zo
