/*
 * Runs short SQL on a raw engine handle and sorts the engine's result codes. The single-value
 * readers share one helper that prepares, binds and steps once, then read column 0 while their own
 * scoped statement still stands on the row. A query that yields no row counts as success with the
 * output left at its cleared value, so a caller sees an error code only for a real failure.
 */
#include "handle_sql.h"

#include "sql_text.h"
#include "vorda/types.h"

namespace zo {
namespace vorda {

namespace {

// Prepares sql into stmt with text bound to its first parameter when given, and steps it once.
// The engine's code of the preparation, or of the step (SQLITE_ROW, SQLITE_DONE or a failure).
int _stepFirstRow(ScopedStatement& stmt, sqlite3* handle, const std::string& sql,
                  const std::string* text) {
    const int rc = stmt.prepare(handle, sql);
    if (rc != SQLITE_OK) {
        return rc;
    }
    if (text != nullptr) {
        // SQLITE_STATIC makes the engine use the caller's bytes without a copy, so text must stay
        // alive and unchanged until stmt is finalised.
        sqlite3_bind_text(stmt.get(), 1, text->data(), static_cast<int>(text->size()),
                          SQLITE_STATIC);
    }
    return sqlite3_step(stmt.get());
}

}  // namespace

int execSql(sqlite3* handle, const std::string& sql) {
    // Without a callback any rows are dropped. Statements that ran before a failing one keep their
    // effect unless the caller's transaction is rolled back.
    return sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
}

int firstCell(sqlite3* handle, const std::string& sql, const std::string* text, std::string& cell) {
    cell.clear();
    ScopedStatement stmt;
    const int rc = _stepFirstRow(stmt, handle, sql, text);
    if (rc == SQLITE_ROW) {
        const unsigned char* value = sqlite3_column_text(stmt.get(), 0);
        // The engine's buffer dies with stmt, so the text is copied here; the copy ends at the
        // first zero byte.
        cell.assign(value != nullptr ? reinterpret_cast<const char*>(value) : "");
        return SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int firstInteger(sqlite3* handle, const std::string& sql, const std::string* text, long long& value,
                 bool* found) {
    value = 0;
    if (found != nullptr) {
        *found = false;
    }
    ScopedStatement stmt;
    const int rc = _stepFirstRow(stmt, handle, sql, text);
    if (rc == SQLITE_ROW) {
        value = sqlite3_column_int64(stmt.get(), 0);
        if (found != nullptr) {
            *found = sqlite3_column_type(stmt.get(), 0) != SQLITE_NULL;
        }
        return SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::string listingQuery(const std::string& schema, bool viewsToo, const std::string& name) {
    // An empty schema, viewsToo false and "?1" give: SELECT count(*) FROM sqlite_master WHERE type
    // = 'table' AND name = ?1 COLLATE NOCASE. The name goes in unquoted, so it must already be
    // valid SQL.
    return "SELECT count(*) FROM " +
           (schema.empty() ? std::string() : quotedIdentifier(schema) + ".") +
           (viewsToo ? "sqlite_master WHERE type IN ('table', 'view') AND name = "
                     : "sqlite_master WHERE type = 'table' AND name = ") +
           name + " COLLATE NOCASE";
}

int tableListed(sqlite3* handle, const std::string& schema, const std::string& name, bool viewsToo,
                bool& listed) {
    long long count = 0;
    const int rc = firstInteger(handle, listingQuery(schema, viewsToo, "?1"), &name, count);
    listed = rc == SQLITE_OK && count > 0;
    return rc;
}

int libraryCode(int rc) {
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

int failureCode(int rc) {
    const int code = libraryCode(rc);
    return code < 0 ? code : VORDA_ERR_FAILED;
}

bool isDamageVerdict(int rc) {
    // Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267
    // & 0xff is 11, SQLITE_CORRUPT.
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

}  // namespace vorda
}  // namespace zo
