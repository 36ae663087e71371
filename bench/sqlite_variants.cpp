// The baselines: the same workloads written directly on the SQLite C API, in two ways.
//
// "sqlite" does what the library must do for its callers: bound texts and blobs are copied
// (SQLITE_TRANSIENT, the contract the two wrappers offer as well), and the REAL column is bound
// as its decimal text and read back as the engine's text of it.
//
// "sqlite:user" is the C API as a programmer writes it who owns every buffer and knows the
// column types: texts and blobs are bound without a copy (SQLITE_STATIC: the data set outlives
// every step), the REAL column is bound and read as a double, and lengths come from
// sqlite3_column_bytes.
//
// "sqlite:user+text" is that programmer's code with the REAL column bound as its decimal text
// and read as the engine's text of it, as the library's row model has it: it measures what the
// engine's conversions between a REAL and its text add to a row.
//
// Both open their handle with the library's flags, SQLITE_OPEN_FULLMUTEX included: the engine
// then takes the handle's mutex in every call, as it does in the library, whose handle is
// shared by threads and so cannot do without it, and as a plain sqlite3_open does in the
// serialized threading mode that Debian's engine is built with. A handle without the mutex
// would count the engine's own locking against the library.

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "harness.h"

namespace vordabench {

namespace {

sqlite3* _openHandle(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        fail("sqlite: cannot open " + path);
    }
    sqlite3_busy_timeout(db, 3600000);
    if (sqlite3_exec(db, kHandleSettings, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("sqlite: settings refused");
    }
    return db;
}

sqlite3_stmt* _prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        fail(std::string("sqlite: prepare failed: ") + sqlite3_errmsg(db));
    }
    return stmt;
}

// How a pass reads the row it stepped to into its tally.

// The texts of every non-integer cell, counting their lengths: what the library must deliver,
// tallied as the workloads measured from the start tally it.
struct TextLengths {
    static void tallyRow(sqlite3_stmt* stmt, const DataSet&, Tally& tally) {
        const long long id = sqlite3_column_int64(stmt, 0);
        long long bytes = 0;
        sqlite3_column_text(stmt, 1);
        bytes += sqlite3_column_bytes(stmt, 1);
        const long long value = sqlite3_column_int64(stmt, 2);
        sqlite3_column_text(stmt, 3);  // the REAL's text, as the wrappers deliver it
        bytes += sqlite3_column_bytes(stmt, 3);
        sqlite3_column_blob(stmt, 4);
        bytes += sqlite3_column_bytes(stmt, 4);
        const bool noteIsNull = sqlite3_column_text(stmt, 5) == nullptr;
        bytes += sqlite3_column_bytes(stmt, 5);
        tally.addRow(id, value, bytes, noteIsNull);
    }
};

// The same texts, the REAL's text checked against what was written, as the library's
// variants in their callers' patterns check it. Also the raw user's read with the REAL as the
// engine's text: the user's read of every other column is the same.
struct CheckedTexts {
    static void tallyRow(sqlite3_stmt* stmt, const DataSet& data, Tally& tally) {
        const long long id = sqlite3_column_int64(stmt, 0);
        long long bytes = 0;
        sqlite3_column_text(stmt, 1);
        bytes += sqlite3_column_bytes(stmt, 1);
        const long long value = sqlite3_column_int64(stmt, 2);
        const unsigned char* ratio = sqlite3_column_text(stmt, 3);
        bytes += data.ratioBytes(id, reinterpret_cast<const char*>(ratio),
                                 static_cast<size_t>(sqlite3_column_bytes(stmt, 3)));
        sqlite3_column_blob(stmt, 4);
        bytes += sqlite3_column_bytes(stmt, 4);
        const bool noteIsNull = sqlite3_column_text(stmt, 5) == nullptr;
        bytes += sqlite3_column_bytes(stmt, 5);
        tally.addRow(id, value, bytes, noteIsNull);
    }
};

// The raw user's read: the REAL as a double, checked against what was written.
struct UserCells {
    static void tallyRow(sqlite3_stmt* stmt, const DataSet& data, Tally& tally) {
        const long long id = sqlite3_column_int64(stmt, 0);
        long long bytes = 0;
        sqlite3_column_text(stmt, 1);
        bytes += sqlite3_column_bytes(stmt, 1);
        const long long value = sqlite3_column_int64(stmt, 2);
        bytes += data.ratioBytes(id, sqlite3_column_double(stmt, 3));
        sqlite3_column_blob(stmt, 4);
        bytes += sqlite3_column_bytes(stmt, 4);
        const bool noteIsNull = sqlite3_column_text(stmt, 5) == nullptr;
        bytes += sqlite3_column_bytes(stmt, 5);
        tally.addRow(id, value, bytes, noteIsNull);
    }
};

// Inserts every row, its texts and blobs copied by the engine (kCopied) or read from the data
// set's buffers, the REAL bound as its text (kRealAsText) or as a double.
template <bool kCopied, bool kRealAsText>
class InsertPass : public Pass {
  public:
    explicit InsertPass(const Context& context)
        : data_(*context.data), path_(context.directory + "/insert-sqlite.db") {
        createItemFile(path_);
        db_ = _openHandle(path_);
        stmt_ = _prepare(db_, kInsertItem);
    }
    ~InsertPass() override {
        sqlite3_finalize(stmt_);
        sqlite3_close(db_);
        removeDatabaseFile(path_);
    }
    Tally run() override {
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const Item& item : data_.items) {
            sqlite3_bind_int64(stmt_, 1, item.id);
            sqlite3_bind_int64(stmt_, 3, item.value);
            bindItemCells<kCopied, kRealAsText>(stmt_, item);
            sqlite3_step(stmt_);
            sqlite3_reset(stmt_);
        }
        sqlite3_exec(db_, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
        return Tally();
    }
    Tally outcome(const Tally&) override { return tallyItemFile(path_, data_); }

  private:
    const DataSet& data_;
    const std::string path_;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Lookups by id on one statement prepared beforehand.
template <typename Rows>
class PointPass : public Pass {
  public:
    explicit PointPass(const Context& context)
        : data_(*context.data), db_(_openHandle(context.readFile)) {
        stmt_ = _prepare(db_, kSelectItemById);
    }
    ~PointPass() override {
        sqlite3_finalize(stmt_);
        sqlite3_close(db_);
    }
    Tally run() override {
        Tally tally;
        for (long long id : data_.ids) {
            sqlite3_bind_int64(stmt_, 1, id);
            if (sqlite3_step(stmt_) == SQLITE_ROW) {
                Rows::tallyRow(stmt_, data_, tally);
            }
            sqlite3_reset(stmt_);
        }
        return tally;
    }

  private:
    const DataSet& data_;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Lookups by id, each on a statement prepared for it and finalised after it: the id bound, or
// (idInText) written into the SQL text.
template <typename Rows, bool idInText>
class QueryPass : public Pass {
  public:
    explicit QueryPass(const Context& context)
        : data_(*context.data), db_(_openHandle(context.readFile)) {}
    ~QueryPass() override { sqlite3_close(db_); }
    Tally run() override {
        Tally tally;
        for (long long id : data_.ids) {
            sqlite3_stmt* stmt = nullptr;
            int rc;
            if (idInText) {
                char sql[128];
                const int length =
                    std::snprintf(sql, sizeof sql, "%s%lld;", kSelectItemByIdPrefix, id);
                rc = sqlite3_prepare_v2(db_, sql, length, &stmt, nullptr);
            } else {
                rc = sqlite3_prepare_v2(db_, kSelectItemById, -1, &stmt, nullptr);
                sqlite3_bind_int64(stmt, 1, id);
            }
            if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
                Rows::tallyRow(stmt, data_, tally);
            }
            sqlite3_finalize(stmt);
        }
        return tally;
    }

  private:
    const DataSet& data_;
    sqlite3* db_;
};

// Every row of the table: on one statement prepared beforehand and reset after each pass, or
// (freshStatement) on a statement prepared for the pass and finalised after it.
template <typename Rows, bool freshStatement>
class ScanPass : public Pass {
  public:
    explicit ScanPass(const Context& context)
        : data_(*context.data),
          db_(_openHandle(context.readFile)),
          stmt_(freshStatement ? nullptr : _prepare(db_, kSelectAllItems)) {}
    ~ScanPass() override {
        sqlite3_finalize(stmt_);
        sqlite3_close(db_);
    }
    Tally run() override {
        Tally tally;
        sqlite3_stmt* const stmt = freshStatement ? _prepare(db_, kSelectAllItems) : stmt_;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            Rows::tallyRow(stmt, data_, tally);
        }
        if (freshStatement) {
            sqlite3_finalize(stmt);
        } else {
            sqlite3_reset(stmt);
        }
        return tally;
    }

  private:
    const DataSet& data_;
    sqlite3* db_;
    sqlite3_stmt* const stmt_;
};

// The files an open pass opens.
enum OpenedFile { SMALL_FILE, LARGE_FILE };

// The schema check written by hand: the settings, the stored version, and a count of every
// table, each on a statement of its own; with kIntegrityCheck then a quick_check that must
// answer "ok".
template <bool kIntegrityCheck, OpenedFile kFile>
class OpenPass : public Pass {
  public:
    explicit OpenPass(const Context& context)
        : path_(kFile == LARGE_FILE ? largeOpenFile(context) : context.openFile),
          opens_(kFile == LARGE_FILE ? largeOpens(context) : context.opens) {
        for (const auto& table : openTables()) {
            counts_.push_back("SELECT COUNT(*) FROM " + table.first);
        }
    }
    Tally run() override {
        Tally tally;
        for (int i = 0; i < opens_; ++i) {
            if (openAndCheck()) {
                tally.addRow(0, 0, 0, false);
            }
        }
        return tally;
    }

  private:
    bool openAndCheck() {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                                  nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_busy_timeout(db, 3600000);
            ok = sqlite3_exec(db,
                              "PRAGMA synchronous = FULL; PRAGMA journal_mode = DELETE; "
                              "PRAGMA read_uncommitted = FALSE;",
                              nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        ok = ok && fetch(db, "PRAGMA user_version;") == kSchemaVersion;
        for (size_t t = 0; ok && t < counts_.size(); ++t) {
            ok = fetch(db, counts_[t].c_str()) >= 0;
        }
        if (ok && kIntegrityCheck) {
            sqlite3_stmt* stmt = nullptr;
            ok =
                sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW &&
                std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok") == 0;
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return ok;
    }
    // The first cell of the first row, or -1.
    static long long fetch(sqlite3* db, const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            return -1;
        }
        long long value = -1;
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
        return value;
    }

    const std::string path_;
    const int opens_;
    std::vector<std::string> counts_;
};

}  // namespace

void addSqliteVariants(std::vector<Variant>& variants) {
    variants.push_back({"insert", kBaseline, makePass<InsertPass<true, true> >()});
    variants.push_back({"insert", kUserBaseline, makePass<InsertPass<false, false> >()});
    variants.push_back({"insert", kUserTextBaseline, makePass<InsertPass<false, true> >()});
    variants.push_back({"point", kBaseline, makePass<PointPass<TextLengths> >()});
    variants.push_back({"point", kUserBaseline, makePass<PointPass<UserCells> >()});
    variants.push_back({"point", kUserTextBaseline, makePass<PointPass<CheckedTexts> >()});
    variants.push_back({"query", kBaseline, makePass<QueryPass<CheckedTexts, false> >()});
    variants.push_back({"query", kUserBaseline, makePass<QueryPass<UserCells, false> >()});
    variants.push_back({"query", kUserTextBaseline, makePass<QueryPass<CheckedTexts, false> >()});
    variants.push_back({"query-sql", kBaseline, makePass<QueryPass<CheckedTexts, true> >()});
    variants.push_back({"query-sql", kUserBaseline, makePass<QueryPass<UserCells, true> >()});
    variants.push_back(
        {"query-sql", kUserTextBaseline, makePass<QueryPass<CheckedTexts, true> >()});
    variants.push_back({"scan", kBaseline, makePass<ScanPass<TextLengths, false> >()});
    variants.push_back({"scan", kUserBaseline, makePass<ScanPass<UserCells, false> >()});
    variants.push_back({"scan", kUserTextBaseline, makePass<ScanPass<CheckedTexts, false> >()});
    variants.push_back({"scan-fresh", kBaseline, makePass<ScanPass<CheckedTexts, true> >()});
    variants.push_back({"scan-fresh", kUserBaseline, makePass<ScanPass<UserCells, true> >()});
    variants.push_back(
        {"scan-fresh", kUserTextBaseline, makePass<ScanPass<CheckedTexts, true> >()});
    variants.push_back({"open", kBaseline, makePass<OpenPass<false, SMALL_FILE> >()});
    variants.push_back({"open-check", kBaseline, makePass<OpenPass<true, SMALL_FILE> >()});
    variants.push_back({"open-20mb", kBaseline, makePass<OpenPass<true, LARGE_FILE> >()});
}

}  // namespace vordabench
