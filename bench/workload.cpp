/*
 * Generates a reproducible set of rows and lookup ids, writes SQLite files for the workloads, and
 * reads an item file back to tally what it holds. DataSet draws its contents from one seeded
 * generator; the expected tallies come from those rows in memory, while tallyItemFile computes the
 * comparable figure from disk. The file builders share one path: the old file is removed, schema
 * and version are written through one handle, and that handle is closed before another is opened
 * to add rows. Setup errors that are detected go to fail, which does not return, so the builders
 * hand back no error codes.
 */
#include "workload.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

namespace vordabench {

const char* const kCreateItemTable =
    "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, value INTEGER, ratio REAL, "
    "payload BLOB, note TEXT);";
// The parameter order is shared with bindItemCells, which fills 2, 4, 5 and 6, while the caller
// binds 1 and 3. Reordering the columns means changing both.
const char* const kInsertItem =
    "INSERT INTO item (id, name, value, ratio, payload, note) VALUES (?, ?, ?, ?, ?, ?);";
const char* const kSelectItemById =
    "SELECT id, name, value, ratio, payload, note FROM item WHERE id = ?;";
const char* const kSelectItemByIdPrefix =
    "SELECT id, name, value, ratio, payload, note FROM item WHERE id = ";
const char* const kSelectAllItems = "SELECT id, name, value, ratio, payload, note FROM item;";
// SQLite does not store the synchronous level in the file, so it has to be set again on each new
// handle.
const char* const kHandleSettings = "PRAGMA synchronous = FULL; PRAGMA journal_mode = DELETE;";

namespace {

// Both bounds are inclusive. The length is drawn before the letters, and changing a bound or the
// order of draws shifts what the shared generator yields for later rows and lookup ids.
std::string _letters(std::mt19937_64& random, int minLength, int maxLength) {
    std::uniform_int_distribution<int> length(minLength, maxLength);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string text(static_cast<size_t>(length(random)), ' ');
    for (char& c : text) {
        c = static_cast<char>(letter(random));
    }
    return text;
}

// Sets the item's ratio to a multiple of 1/64 below 10000: exact in binary, and short enough
// that the engine's fifteen-digit rendering gives back exactly its text.
void _setRatio(std::mt19937_64& random, Item& item) {
    // The largest draw, 639999, gives 9999.984375 and the smallest gives 0.015625, so "%.15g"
    // neither rounds nor switches to an exponent. A draw of 640 gives "10", which has no point and
    // becomes "10.0" below.
    std::uniform_int_distribution<int> sixtyfourths(1, 64 * 10000 - 1);
    item.ratioValue = sixtyfourths(random) / 64.0;
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", item.ratioValue);
    item.ratio = text;
    if (item.ratio.find('.') == std::string::npos) {
        item.ratio += ".0";  // the engine writes whole REALs with a decimal point
    }
}

std::string _payload(std::mt19937_64& random) {
    // Drawn as int because the standard does not allow character types in
    // uniform_int_distribution.
    std::uniform_int_distribution<int> byte(1, 255);
    std::string bytes(kPayloadBytes, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(byte(random));
    }
    return bytes;
}

// The ratio counts by the length of its text, not as eight bytes: a nine-letter name, ratio
// "0.015625", the 32-byte payload and no note give 9 + 8 + 32 = 49.
long long _textBytes(const Item& item) {
    return static_cast<long long>(item.name.size() + item.ratio.size() + item.payload.size() +
                                  (item.hasNote ? item.note.size() : 0));
}

sqlite3* _open(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        fail("cannot open " + path + ": " + sqlite3_errmsg(db));
    }
    return db;
}

void _exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is copied before it is freed, since fail still needs it.
        std::string text = message != nullptr ? message : "?";
        sqlite3_free(message);
        fail("setup SQL failed: " + sql + ": " + text);
    }
}

void _createFile(const std::string& path, const std::string& schema) {
    removeDatabaseFile(path);
    sqlite3* db = _open(path);
    _exec(db, kHandleSettings);
    _exec(db, schema + "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";");
    sqlite3_close(db);
}

// The length of the text cell when it is exactly expected, else 0.
long long _sameTextBytes(sqlite3_stmt* stmt, int column, const std::string& expected) {
    // The type is checked before the text is fetched, because sqlite3_column_text may convert a
    // cell of another type. The length is asked for afterwards, so that it describes the text just
    // returned.
    if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) {
        return 0;
    }
    const unsigned char* text = sqlite3_column_text(stmt, column);
    const int length = sqlite3_column_bytes(stmt, column);
    return static_cast<size_t>(length) == expected.size() &&
                   std::memcmp(text, expected.data(), expected.size()) == 0
               ? length
               : 0;
}

}  // namespace

std::string Tally::describe() const {
    std::ostringstream text;
    text << "rows " << rows << ", integers " << integers << ", text bytes " << textBytes
         << ", nulls " << nulls;
    return text.str();
}

// Needs rows of at least 1, since the id range 1 to rows must not be empty even when lookups is 0.
// Ids are drawn independently, so the same one may occur several times.
DataSet::DataSet(int rows, int lookups) {
    std::mt19937_64 random(kSeed);
    std::uniform_int_distribution<long long> value(-(1LL << 40), 1LL << 40);
    items.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        Item item;
        item.id = i + 1;
        item.name = "item-" + _letters(random, 4, 20);
        item.value = value(random);
        _setRatio(random, item);
        item.payload = _payload(random);
        // Even i means odd ids: rows 1, 3, 5 carry a note, and rows 2, 4, 6 have NULL.
        item.hasNote = i % 2 == 0;
        if (item.hasNote) {
            item.note = _letters(random, 10, 60);
        }
        items.push_back(std::move(item));
    }
    std::uniform_int_distribution<long long> id(1, rows);
    ids.reserve(static_cast<size_t>(lookups));
    for (int i = 0; i < lookups; ++i) {
        ids.push_back(id(random));
    }
}

Tally DataSet::expectedScan() const {
    return expectedScan(items.size());
}

Tally DataSet::expectedScan(size_t count) const {
    Tally tally;
    // A count beyond the data is capped: 5000 asked of 1000 items tallies 1000 rows.
    for (size_t i = 0; i < count && i < items.size(); ++i) {
        const Item& item = items[i];
        tally.addRow(item.id, item.value, _textBytes(item), !item.hasNote);
    }
    return tally;
}

Tally DataSet::expectedLookups() const {
    Tally tally;
    // An id that was drawn twice is counted twice, as a pass running each lookup would count it.
    for (long long id : ids) {
        const Item& item = items[static_cast<size_t>(id - 1)];
        tally.addRow(item.id, item.value, _textBytes(item), !item.hasNote);
    }
    return tally;
}

void createItemFile(const std::string& path) {
    _createFile(path, kCreateItemTable);
}

void createFilledItemFile(const std::string& path, const DataSet& data) {
    createItemFile(path);
    sqlite3* db = _open(path);
    // One transaction around the inserts avoids a commit for each row.
    _exec(db, "BEGIN;");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kInsertItem, -1, &stmt, nullptr) != SQLITE_OK) {
        fail(std::string("prepare failed: ") + sqlite3_errmsg(db));
    }
    for (const Item& item : data.items) {
        sqlite3_bind_int64(stmt, 1, item.id);
        sqlite3_bind_int64(stmt, 3, item.value);
        // These arguments bind the ratio as text and leave the strings in the item's own buffers,
        // which stay valid because data outlives the loop.
        bindItemCells<false, true>(stmt, item);
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            fail(std::string("insert failed: ") + sqlite3_errmsg(db));
        }
        // A reset keeps the old bindings. That is harmless here because each row binds all six
        // parameters, including an explicit NULL when there is no note.
        sqlite3_reset(stmt);
    }
    // sqlite3_close refuses a handle that still has unfinalized statements, so this has to come
    // first.
    sqlite3_finalize(stmt);
    _exec(db, "COMMIT;");
    sqlite3_close(db);
}

std::vector<std::pair<std::string, std::string> > openTables() {
    std::vector<std::pair<std::string, std::string> > tables;
    for (int i = 0; i < kOpenTables; ++i) {
        const std::string name = "t" + std::to_string(i);
        tables.emplace_back(
            name, "CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, name TEXT, value INTEGER);");
    }
    return tables;
}

void createOpenFile(const std::string& path) {
    std::string schema;
    for (const auto& table : openTables()) {
        schema += table.second;
    }
    _createFile(path, schema);
    sqlite3* db = _open(path);
    _exec(db, "INSERT INTO t0 (name, value) VALUES ('a', 1), ('b', 2);");
    sqlite3_close(db);
}

void createSizedOpenFile(const std::string& path, double megabytes) {
    createOpenFile(path);
    // A row of a 200-byte name takes about 216 bytes of a page.
    const long long rows = static_cast<long long>(megabytes * 1048576.0 / 216.0 / kOpenTables);
    sqlite3* db = _open(path);
    _exec(db, "PRAGMA synchronous = OFF; BEGIN;");
    for (const auto& table : openTables()) {
        // The recursion counts from 1 to rows, and its first row is produced even when rows is 0.
        // Ids are left to the engine, so in t0 they continue after the two rows already there.
        _exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(rows) + ") INSERT INTO " + table.first +
                      " (name, value) SELECT printf('%0200d', i), i FROM n;");
    }
    _exec(db, "COMMIT;");
    sqlite3_close(db);
}

Tally tallyItemFile(const std::string& path, const DataSet& data) {
    sqlite3* db = _open(path);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kSelectAllItems, -1, &stmt, nullptr) != SQLITE_OK) {
        fail(std::string("prepare failed: ") + sqlite3_errmsg(db));
    }
    Tally tally;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const long long id = sqlite3_column_int64(stmt, 0);
        const Item* item = data.find(id);
        long long bytes = 0;
        const bool noteIsNull = sqlite3_column_type(stmt, 5) == SQLITE_NULL;
        // A row whose id is not in data still counts as a row and adds its integers, but
        // contributes no text bytes.
        if (item != nullptr) {
            bytes += _sameTextBytes(stmt, 1, item->name);
            if (sqlite3_column_type(stmt, 3) == SQLITE_FLOAT) {
                // The value, and the engine's text of it that the text readers are given.
                const long long valueBytes = data.ratioBytes(id, sqlite3_column_double(stmt, 3));
                const unsigned char* text = sqlite3_column_text(stmt, 3);
                const long long textBytes = data.ratioBytes(id, reinterpret_cast<const char*>(text),
                                                            sqlite3_column_bytes(stmt, 3));
                // Both readings must match: a right double with a wrong text gives, say, 8 against
                // 0, and the cell adds nothing.
                bytes += valueBytes == textBytes ? valueBytes : 0;
            }
            if (sqlite3_column_type(stmt, 4) == SQLITE_BLOB &&
                static_cast<size_t>(sqlite3_column_bytes(stmt, 4)) == item->payload.size() &&
                std::memcmp(sqlite3_column_blob(stmt, 4), item->payload.data(),
                            item->payload.size()) == 0) {
                bytes += static_cast<long long>(item->payload.size());
            }
            if (item->hasNote) {
                bytes += _sameTextBytes(stmt, 5, item->note);
            }
        }
        // The id and value come from the file rather than from data, so a changed integer shows in
        // the sum.
        tally.addRow(id, sqlite3_column_int64(stmt, 2), bytes, noteIsNull);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return tally;
}

void removeDatabaseFile(const std::string& path) {
    unlink(path.c_str());
    // A leftover journal could be taken for that of a new file with the same name and rolled back
    // into it. A missing file is no error here.
    unlink((path + "-journal").c_str());
}

void fail(const std::string& what) {
    std::cerr << "vorda_bench: " << what << std::endl;
    // std::exit does not unwind the callers, so their open handles are not closed and a pending
    // transaction is never committed.
    std::exit(2);
}

}  // namespace vordabench
