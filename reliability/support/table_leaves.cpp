/*
 * Maps each leaf page of a table to the row ids on it by combining SQLite's dbstat page statistics
 * with the table's own sorted rowids. All queries of one call share a read-only handle and a
 * single read transaction, so page list, cell counts and ids describe the same state.
 */
#include "table_leaves.h"

#include <sqlite3.h>

namespace vorda_rel {

namespace {

std::vector<long long> column(sqlite3* handle, const std::string& sql) {
    std::vector<long long> values;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            values.push_back(sqlite3_column_int64(stmt, 0));
        }
    }
    // Also reached when the prepare failed: stmt is then null, which finalize accepts.
    sqlite3_finalize(stmt);
    return values;
}

// Runs read on a read-only handle of file inside one read transaction.
template <typename Read>
void readingOnce(const std::string& file, Read read) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 10000);
        sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
        read(handle);
        sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Outside the if because a failed open can still leave a handle to release.
    sqlite3_close(handle);
}

}  // namespace

std::vector<long long> columnOf(const std::string& file, const std::string& sql) {
    std::vector<long long> values;
    readingOnce(file, [&](sqlite3* handle) { values = column(handle, sql); });
    return values;
}

std::vector<Leaf> tableLeaves(const std::string& file, const std::string& table) {
    std::vector<long long> pages;
    std::vector<long long> cells;
    std::vector<long long> ids;
    readingOnce(file, [&](sqlite3* handle) {
        char* quoted = sqlite3_mprintf("%Q", table.c_str());
        // Sorting by path walks the b-tree left to right, so leaves come in rowid order.
        const std::string where = std::string(" FROM dbstat WHERE name = ") + quoted +
                                  " AND pagetype = 'leaf' ORDER BY path";
        sqlite3_free(quoted);
        pages = column(handle, "SELECT pageno" + where);
        cells = column(handle, "SELECT ncell" + where);
        char* name = sqlite3_mprintf("%w", table.c_str());
        ids = column(handle, std::string("SELECT rowid FROM \"") + name + "\" ORDER BY rowid");
        sqlite3_free(name);
    });
    std::vector<Leaf> all;
    size_t next = 0;
    for (size_t i = 0; i < pages.size() && i < cells.size(); ++i) {
        Leaf leaf;
        leaf.page = static_cast<int>(pages[i]);
        // Deals the sorted ids out by cell count: cells 3, 2 with ids 1, 2, 5, 8, 9 give {1, 2, 5}
        // and {8, 9}.
        for (long long n = 0; n < cells[i] && next < ids.size(); ++n) {
            leaf.ids.push_back(ids[next++]);
        }
        all.push_back(leaf);
    }
    return all;
}

}  // namespace vorda_rel
