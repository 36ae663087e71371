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
#include <mutex>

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

// Inserts item on stmt, a statement of kInsertItem, as InsertPass binds it.
template <bool kCopied, bool kRealAsText>
void _insert(sqlite3_stmt* stmt, const Item& item) {
    sqlite3_bind_int64(stmt, 1, item.id);
    sqlite3_bind_int64(stmt, 3, item.value);
    bindItemCells<kCopied, kRealAsText>(stmt, item);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
}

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
            _insert<kCopied, kRealAsText>(stmt_, item);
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

// Looks up every step-th id of the data set from the first-th on through stmt, its rows tallied
// the Rows way.
template <typename Rows>
Tally _lookUp(sqlite3_stmt* stmt, const DataSet& data, size_t first, size_t step) {
    Tally tally;
    for (size_t i = first; i < data.ids.size(); i += step) {
        sqlite3_bind_int64(stmt, 1, data.ids[i]);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            Rows::tallyRow(stmt, data, tally);
        }
        sqlite3_reset(stmt);
    }
    return tally;
}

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
    Tally run() override { return _lookUp<Rows>(stmt_, data_, 0, 1); }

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

// The check an open pass makes on its handle.
enum OpenCheck {
    // What the library does for its callers by default: the busy timeout, its three settings,
    // the stored version, and a count of every table, each on a statement of its own.
    LIBRARY_CHECK,
    // The least a raw user does: the stored version and one lookup in the schema table, whose
    // list of tables must hold every table.
    USER_CHECK,
};

// Opens path with the check, then (kQuickCheck) a quick_check that must answer "ok", and closes
// it again, opens times.
template <OpenCheck kCheck, bool kQuickCheck>
class OpenPass : public Pass {
  public:
    OpenPass(const std::string& path, int opens) : path_(path), opens_(opens) {
        for (const auto& table : openTables()) {
            names_.push_back(table.first);
            counts_.push_back("SELECT COUNT(*) FROM " + table.first);
        }
    }
    Tally run() override {
        Tally tally;
        for (int i = 0; i < opens_; ++i) {
            sqlite3* db = nullptr;
            if (openAndCheck(db)) {
                tally.addRow(0, 0, 0, false);
            }
            sqlite3_close(db);
        }
        return tally;
    }
    long long heldBytes() override {
        const long long before = sqlite3_memory_used();
        sqlite3* db = nullptr;
        const bool opened = openAndCheck(db);
        const long long held = sqlite3_memory_used() - before;
        sqlite3_close(db);
        return opened ? held : -1;
    }

  private:
    bool openAndCheck(sqlite3*& db) {
        bool ok = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                                  nullptr) == SQLITE_OK;
        if (ok && kCheck == LIBRARY_CHECK) {
            sqlite3_busy_timeout(db, 3600000);
            ok = sqlite3_exec(db,
                              "PRAGMA synchronous = FULL; PRAGMA journal_mode = DELETE; "
                              "PRAGMA read_uncommitted = FALSE;",
                              nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        ok = ok && fetch(db, "PRAGMA user_version;") == kSchemaVersion;
        if (kCheck == LIBRARY_CHECK) {
            for (size_t t = 0; ok && t < counts_.size(); ++t) {
                ok = fetch(db, counts_[t].c_str()) >= 0;
            }
        } else {
            ok = ok && listsEveryTable(db);
        }
        if (ok && kQuickCheck) {
            sqlite3_stmt* stmt = nullptr;
            ok =
                sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW &&
                std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok") == 0;
            sqlite3_finalize(stmt);
        }
        return ok;
    }
    // Whether the schema table's list of tables holds every table of the file.
    bool listsEveryTable(sqlite3* db) const {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &stmt,
                               nullptr) != SQLITE_OK) {
            return false;
        }
        size_t found = 0;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const char* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            for (const std::string& wanted : names_) {
                found += name != nullptr && wanted == name ? 1 : 0;
            }
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE && found == names_.size();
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
    std::vector<std::string> names_;
    std::vector<std::string> counts_;
};

// The handles of the thread workloads: one per thread, or (kShared) one that every thread
// uses, the engine's own mutex serialising them. Each thread has a statement of its own.
template <bool kShared>
class ThreadHandles {
  public:
    ThreadHandles(const std::string& path, int threads, const char* sql, const char* settings) {
        for (int k = 0; k < threads; ++k) {
            if (!kShared || handles_.empty()) {
                handles_.push_back(_openHandle(path));
                if (settings != nullptr && sqlite3_exec(handles_.back(), settings, nullptr, nullptr,
                                                        nullptr) != SQLITE_OK) {
                    fail("sqlite: settings refused");
                }
            }
            stmts_.push_back(_prepare(handles_.back(), sql));
        }
    }
    ~ThreadHandles() {
        for (sqlite3_stmt* stmt : stmts_) {
            sqlite3_finalize(stmt);
        }
        for (sqlite3* db : handles_) {
            sqlite3_close(db);
        }
    }
    int threads() const { return static_cast<int>(stmts_.size()); }
    sqlite3* handle(int k) const { return handles_[kShared ? 0 : static_cast<size_t>(k)]; }
    sqlite3_stmt* stmt(int k) const { return stmts_[static_cast<size_t>(k)]; }

  private:
    std::vector<sqlite3*> handles_;
    std::vector<sqlite3_stmt*> stmts_;
};

// Lookups by id from threads at once, thread k taking every threads-th id from the k-th.
template <bool kShared>
class ThreadLookupPass : public Pass {
  public:
    ThreadLookupPass(const Context& context, int threads)
        : data_(*context.data), handles_(context.readFile, threads, kSelectItemById, nullptr) {}
    Tally run() override {
        return onThreads(handles_.threads(), [this](int k) {
            return _lookUp<UserCells>(handles_.stmt(k), data_, static_cast<size_t>(k),
                                      static_cast<size_t>(handles_.threads()));
        });
    }

  private:
    const DataSet& data_;
    ThreadHandles<kShared> handles_;
};

// Inserts of the first rows of the data set from threads at once, thread k taking every
// threads-th row from the k-th, in transactions of kRowsPerTransaction rows. On a shared
// handle a transaction spans every thread's statements, so the threads take turns with whole
// transactions; on handles of their own they wait for each other's in the engine's busy
// handling. Without syncs, so that the figures are the engine's and the library's work.
template <bool kShared>
class ThreadInsertPass : public Pass {
  public:
    ThreadInsertPass(const Context& context, int threads)
        : data_(*context.data),
          path_(_freshItemFile(context.directory + "/threads-insert-sqlite.db")),
          rows_(threadInserts(context)),
          handles_(path_, threads, kInsertItem, "PRAGMA synchronous = OFF;") {}
    ~ThreadInsertPass() override { removeDatabaseFile(path_); }
    Tally run() override {
        return onThreads(handles_.threads(), [this](int k) {
            sqlite3* const db = handles_.handle(k);
            sqlite3_stmt* const stmt = handles_.stmt(k);
            const int threads = handles_.threads();
            for (int i = k; i < rows_;) {
                std::unique_lock<std::mutex> turn(turn_, std::defer_lock);
                if (kShared) {
                    turn.lock();
                }
                sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                for (int n = 0; n < kRowsPerTransaction && i < rows_; ++n, i += threads) {
                    _insert<false, true>(stmt, data_.items[static_cast<size_t>(i)]);
                }
                sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
            }
            return Tally();
        });
    }
    Tally outcome(const Tally&) override { return tallyItemFile(path_, data_); }

  private:
    static std::string _freshItemFile(const std::string& path) {
        createItemFile(path);
        return path;
    }

    const DataSet& data_;
    const std::string path_;
    const int rows_;
    ThreadHandles<kShared> handles_;
    std::mutex turn_;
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
    variants.push_back({"open", kBaseline, makeOpenPass<OpenPass<LIBRARY_CHECK, false> >()});
    variants.push_back({"open", kUserBaseline, makeOpenPass<OpenPass<USER_CHECK, false> >()});
    variants.push_back({"open-check", kBaseline, makeOpenPass<OpenPass<LIBRARY_CHECK, true> >()});
    for (int size = 0; size < kOpenFileSizes; ++size) {
        const std::string workload = sizedOpenWorkload(size);
        variants.push_back(
            {workload, kBaseline, makeOpenPass<OpenPass<LIBRARY_CHECK, false> >(size)});
        variants.push_back(
            {workload, kUserBaseline, makeOpenPass<OpenPass<USER_CHECK, false> >(size)});
        variants.push_back(
            {workload, "sqlite:user+check", makeOpenPass<OpenPass<USER_CHECK, true> >(size)});
    }
    for (int threads : kThreadCounts) {
        const std::string lookups = threadWorkload("lookup", threads);
        const std::string inserts = threadWorkload("insert", threads);
        variants.push_back(
            {lookups, kUserBaseline, makeThreadPass<ThreadLookupPass<false> >(threads)});
        variants.push_back(
            {lookups, "sqlite:shared-handle", makeThreadPass<ThreadLookupPass<true> >(threads)});
        variants.push_back(
            {inserts, kUserBaseline, makeThreadPass<ThreadInsertPass<false> >(threads)});
        variants.push_back(
            {inserts, "sqlite:shared-handle", makeThreadPass<ThreadInsertPass<true> >(threads)});
    }
}

}  // namespace vordabench
