#ifndef VORDA_BENCH_WORKLOAD_H
#define VORDA_BENCH_WORKLOAD_H

// The data and the files that every compared system works on, and the tallies with which each
// measured pass proves that it read or wrote the right thing.
//
// The table: item(id INTEGER PRIMARY KEY, name TEXT, value INTEGER, ratio REAL, payload BLOB,
// note TEXT). The library and the baseline that does what the library must do bind and read
// the cells in the forms the library offers: the REAL column is bound as its decimal text (the
// engine's REAL affinity stores it as a number) and read back as the engine's text of it; the
// raw user's baseline binds and reads it as a double. The blob holds 32 bytes without a zero
// byte, so that the library's text view of it is the whole blob; every other row has a NULL
// note.

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vordabench {

// The data set's seed: every run works on the same rows and looks up the same ids.
const std::uint64_t kSeed = 20261222;
const int kPayloadBytes = 32;
// Tables in the file of the open workload.
const int kOpenTables = 10;
// The schema version stamped into every file.
const int kSchemaVersion = 3;

extern const char* const kCreateItemTable;
extern const char* const kInsertItem;
extern const char* const kSelectItemById;
// kSelectItemById with the id written into the text: this, the id in decimal, then ';'.
extern const char* const kSelectItemByIdPrefix;
extern const char* const kSelectAllItems;

struct Item {
    long long id;
    std::string name;
    long long value;
    std::string ratio;  // the engine's own text of the stored REAL
    double ratioValue;  // the stored REAL
    std::string payload;
    bool hasNote;
    std::string note;
};

// What a pass read or wrote. Two passes over the same rows give equal tallies whatever system
// they ran through.
struct Tally {
    long long rows = 0;
    unsigned long long integers = 0;  // id + value of every row, wrapping
    long long textBytes = 0;          // lengths of name, ratio text, payload and note
    long long nulls = 0;              // NULL notes

    void addRow(long long id, long long value, long long textBytes, bool noteIsNull) {
        ++rows;
        integers += static_cast<unsigned long long>(id) + static_cast<unsigned long long>(value);
        this->textBytes += textBytes;
        nulls += noteIsNull ? 1 : 0;
    }
    bool operator==(const Tally& other) const {
        return rows == other.rows && integers == other.integers && textBytes == other.textBytes &&
               nulls == other.nulls;
    }
    std::string describe() const;
};

// The rows, and the ids the point queries look up, both from kSeed.
struct DataSet {
    std::vector<Item> items;     // items[i].id == i + 1
    std::vector<long long> ids;  // one lookup per entry

    DataSet(int rows, int lookups);
    Tally expectedScan() const;
    // The same for the first count rows.
    Tally expectedScan(size_t count) const;
    Tally expectedLookups() const;

    // The item of id, or null when there is none.
    const Item* find(long long id) const {
        return id >= 1 && id <= static_cast<long long>(items.size())
                   ? &items[static_cast<size_t>(id - 1)]
                   : nullptr;
    }
    // What a checking pass adds to its text bytes for the REAL cell it read in row id: the
    // length of the text written for that row when the cell is exactly it (as text) or its
    // value (as a double), else 0, so that a wrong cell makes the tally wrong.
    long long ratioBytes(long long id, const char* text, size_t length) const {
        const Item* item = find(id);
        return item != nullptr && item->ratio.size() == length &&
                       std::memcmp(item->ratio.data(), text, length) == 0
                   ? static_cast<long long>(length)
                   : 0;
    }
    long long ratioBytes(long long id, double value) const {
        const Item* item = find(id);
        return item != nullptr && item->ratioValue == value
                   ? static_cast<long long>(item->ratio.size())
                   : 0;
    }
};

// Binds the cells of item that are not integers (2, 4, 5 and 6) to a statement of kInsertItem:
// texts and blobs copied by the engine (kCopied) or read from item's own buffers, which then
// must outlive the step, and the REAL as its text (kRealAsText) or as a double.
template <bool kCopied, bool kRealAsText>
void bindItemCells(sqlite3_stmt* stmt, const Item& item) {
    const sqlite3_destructor_type bytes = kCopied ? SQLITE_TRANSIENT : SQLITE_STATIC;
    sqlite3_bind_text(stmt, 2, item.name.data(), static_cast<int>(item.name.size()), bytes);
    if (kRealAsText) {
        sqlite3_bind_text(stmt, 4, item.ratio.data(), static_cast<int>(item.ratio.size()), bytes);
    } else {
        sqlite3_bind_double(stmt, 4, item.ratioValue);
    }
    sqlite3_bind_blob(stmt, 5, item.payload.data(), static_cast<int>(item.payload.size()), bytes);
    if (item.hasNote) {
        sqlite3_bind_text(stmt, 6, item.note.data(), static_cast<int>(item.note.size()), bytes);
    } else {
        sqlite3_bind_null(stmt, 6);
    }
}

// Creates an empty file at path (removing an old one) holding the item table and the schema
// version, in journal mode DELETE. Aborts the program when SQLite refuses.
void createItemFile(const std::string& path);
// createItemFile, then every row of data, inserted by the raw SQLite C API.
void createFilledItemFile(const std::string& path, const DataSet& data);
// A file holding kOpenTables small tables t0 .. t9 and the schema version.
void createOpenFile(const std::string& path);
// createOpenFile, then rows of 200-byte names spread over its ten tables until the file holds
// about megabytes MB (2^20 bytes).
void createSizedOpenFile(const std::string& path, double megabytes);
// Table names and definitions of the open workload's file.
std::vector<std::pair<std::string, std::string> > openTables();
// Reads the file back through the raw C API: the tally of every row of the item table, in
// which a cell counts its length only when it holds exactly what data has for the row, in the
// storage class written (the ratio a REAL, the payload a blob), and a NULL note only where
// the row has none.
Tally tallyItemFile(const std::string& path, const DataSet& data);

// The settings every system applies to every handle it opens.
extern const char* const kHandleSettings;

// Removes path and the engine's journal next to it.
void removeDatabaseFile(const std::string& path);

// Ends the program with a message; for setup failures, which are never measured.
[[noreturn]] void fail(const std::string& what);

}  // namespace vordabench

#endif
