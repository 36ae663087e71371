// The baseline: the same workloads written directly on the SQLite C API, as a careful
// programmer writes them. Bound texts and blobs are copied (SQLITE_TRANSIENT), the contract
// the two wrappers offer as well.

#include <sqlite3.h>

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

// One row of the item table as the readers see it: texts for every non-integer cell.
void _tallyRow(sqlite3_stmt* stmt, Tally& tally) {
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
            sqlite3_bind_text(stmt_, 2, item.name.data(), static_cast<int>(item.name.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt_, 3, item.value);
            sqlite3_bind_text(stmt_, 4, item.ratio.data(), static_cast<int>(item.ratio.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_blob(stmt_, 5, item.payload.data(), static_cast<int>(item.payload.size()),
                              SQLITE_TRANSIENT);
            if (item.hasNote) {
                sqlite3_bind_text(stmt_, 6, item.note.data(), static_cast<int>(item.note.size()),
                                  SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(stmt_, 6);
            }
            sqlite3_step(stmt_);
            sqlite3_reset(stmt_);
        }
        sqlite3_exec(db_, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
        return Tally();
    }
    Tally outcome(const Tally&) override { return tallyItemFile(path_); }

  private:
    const DataSet& data_;
    const std::string path_;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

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
                _tallyRow(stmt_, tally);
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

class ScanPass : public Pass {
  public:
    explicit ScanPass(const Context& context) : db_(_openHandle(context.readFile)) {
        stmt_ = _prepare(db_, kSelectAllItems);
    }
    ~ScanPass() override {
        sqlite3_finalize(stmt_);
        sqlite3_close(db_);
    }
    Tally run() override {
        Tally tally;
        while (sqlite3_step(stmt_) == SQLITE_ROW) {
            _tallyRow(stmt_, tally);
        }
        sqlite3_reset(stmt_);
        return tally;
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// The schema check written by hand: the settings, the stored version, and a count of every
// table, each on a statement of its own.
class OpenPass : public Pass {
  public:
    explicit OpenPass(const Context& context) : path_(context.openFile), opens_(context.opens) {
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
    variants.push_back({"insert", "sqlite", makePass<InsertPass>()});
    variants.push_back({"point", "sqlite", makePass<PointPass>()});
    variants.push_back({"scan", "sqlite", makePass<ScanPass>()});
    variants.push_back({"open", "sqlite", makePass<OpenPass>()});
}

}  // namespace vordabench
