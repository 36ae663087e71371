/*
 * Each helper opens its own SQLite handle, runs the SQL and closes the handle on every path, so no
 * connection outlives the call.
 */
#include "raw_sql.h"

#include <sqlite3.h>

namespace vorda_test {

int rawExec(const std::string& file, const std::string& sql) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open(file.c_str(), &handle);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // Also reached when the open failed: SQLite usually hands back a handle even then, and it has
    // to be released.
    sqlite3_close(handle);
    return rc;
}

std::string rawValue(const std::string& file, const std::string& sql) {
    sqlite3* handle = nullptr;
    std::string value = "<none>";
    // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database.
    int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(
            handle, sql.c_str(),
            [](void* out, int, char** cells, char**) {
                *static_cast<std::string*>(out) = cells[0] ? cells[0] : "<null>";
                // A nonzero return makes sqlite3_exec stop with SQLITE_ABORT, which the check
                // below therefore accepts as success.
                return 1;  // the first row is enough
            },
            &value, nullptr);
    }
    sqlite3_close(handle);
    if (rc != SQLITE_OK && rc != SQLITE_ABORT) {
        return "<error " + std::to_string(rc) + ">";
    }
    return value;
}

long long rawScalar(const std::string& file, const std::string& sql) {
    sqlite3* handle = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            // A NULL column reads as 0, not -1.
            value = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return value;
}

}  // namespace vorda_test
