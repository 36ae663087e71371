// The same workloads through SQLiteCpp, a thin wrapper of the C API, for scale: what a
// wrapper with objects for the handle, statements and cells costs over the C API.

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <exception>

#include "harness.h"

namespace vordabench {

namespace {

// Without OPEN_CREATE a missing file makes the Database constructor throw, so the file must exist
// before any handle here is opened.
const int kFlags = SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX;

// The path of a fresh, empty item file.
const std::string& _freshItemFile(const std::string& path) {
    createItemFile(path);
    return path;
}

void _settings(SQLite::Database& db) {
    // The timeout is in milliseconds: 3600000 is one hour of waiting on a lock before SQLITE_BUSY
    // is reported.
    db.setBusyTimeout(3600000);
    db.exec(kHandleSettings);
}

void _tallyRow(SQLite::Statement& query, Tally& tally) {
    const long long id = query.getColumn(0).getInt64();
    long long bytes = 0;
    SQLite::Column name = query.getColumn(1);
    // The text is fetched before getBytes so that the length is that of the converted text.
    name.getText();
    bytes += name.getBytes();
    const long long value = query.getColumn(2).getInt64();
    SQLite::Column ratio = query.getColumn(3);
    ratio.getText();  // the REAL's text, as the wrappers deliver it
    bytes += ratio.getBytes();
    SQLite::Column payload = query.getColumn(4);
    payload.getBlob();
    bytes += payload.getBytes();
    SQLite::Column note = query.getColumn(5);
    // The type is asked before getText, since SQLite leaves a cell's reported type undefined after
    // a conversion. A NULL note adds no bytes and only sets the flag.
    const bool noteIsNull = note.isNull();
    if (!noteIsNull) {
        note.getText();
        bytes += note.getBytes();
    }
    tally.addRow(id, value, bytes, noteIsNull);
}

// Members initialize in declaration order, and that order matters: path_ names the file, db_ opens
// it, and insert_ is prepared against a table that must exist by then. One object serves one run,
// because a second would insert the same primary keys again.
class InsertPass : public Pass {
  public:
    explicit InsertPass(const Context& context)
        : data_(*context.data),
          path_(context.directory + "/insert-sqlitecpp.db"),
          db_(_freshItemFile(path_), kFlags),
          insert_(db_, kInsertItem) {
        _settings(db_);
    }
    ~InsertPass() override { removeDatabaseFile(path_); }
    Tally run() override {
        // One transaction spans all the rows, so the cost of syncing is paid at the commit and not
        // once per row.
        db_.exec("BEGIN IMMEDIATE");
        for (const Item& item : data_.items) {
            insert_.bind(1, static_cast<int64_t>(item.id));
            insert_.bind(2, item.name);
            insert_.bind(3, static_cast<int64_t>(item.value));
            insert_.bind(4, item.ratio);
            insert_.bind(5, item.payload.data(), static_cast<int>(item.payload.size()));
            if (item.hasNote) {
                insert_.bind(6, item.note);
            } else {
                // Reset keeps old bindings, so NULL must be bound explicitly: item 2 has no note
                // and would otherwise store the note of item 1.
                insert_.bind(6);
            }
            insert_.exec();
            // SQLite refuses new bindings on a stepped statement until it is reset.
            insert_.reset();
        }
        db_.exec("COMMIT TRANSACTION");
        return Tally();
    }
    // The argument is ignored, as run returns an empty tally; the result is read back from the
    // committed file through a separate handle.
    Tally outcome(const Tally&) override { return tallyItemFile(path_, data_); }

  private:
    const DataSet& data_;
    const std::string path_;
    SQLite::Database db_;
    SQLite::Statement insert_;
};

class PointPass : public Pass {
  public:
    explicit PointPass(const Context& context)
        : data_(*context.data), db_(context.readFile, kFlags), query_(db_, kSelectItemById) {
        _settings(db_);
    }
    Tally run() override {
        Tally tally;
        for (long long id : data_.ids) {
            query_.bind(1, static_cast<int64_t>(id));
            // The id is the primary key, so one step gives the only possible row; an unknown id
            // adds nothing.
            if (query_.executeStep()) {
                _tallyRow(query_, tally);
            }
            query_.reset();
        }
        return tally;
    }

  private:
    const DataSet& data_;
    SQLite::Database db_;
    SQLite::Statement query_;
};

class ScanPass : public Pass {
  public:
    explicit ScanPass(const Context& context)
        : db_(context.readFile, kFlags), query_(db_, kSelectAllItems) {
        _settings(db_);
    }
    Tally run() override {
        Tally tally;
        while (query_.executeStep()) {
            _tallyRow(query_, tally);
        }
        // Rewinds the finished statement, so that another run starts at the first row again.
        query_.reset();
        return tally;
    }

  private:
    SQLite::Database db_;
    SQLite::Statement query_;
};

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
            try {
                SQLite::Database db(path_, kFlags, 3600000);
                db.exec(
                    "PRAGMA synchronous = FULL; PRAGMA journal_mode = DELETE; "
                    "PRAGMA read_uncommitted = FALSE;");
                bool ok = db.execAndGet("PRAGMA user_version;").getInt() == kSchemaVersion;
                // COUNT(*) is never negative, so a table fails by throwing, for instance when it
                // is missing; the catch below then skips the tally for this open.
                for (size_t t = 0; ok && t < counts_.size(); ++t) {
                    ok = db.execAndGet(counts_[t]).getInt64() >= 0;
                }
                if (ok) {
                    tally.addRow(0, 0, 0, false);
                }
            } catch (const std::exception&) {
                // a failed check: not counted
            }
        }
        return tally;
    }

  private:
    const std::string path_;
    const int opens_;
    std::vector<std::string> counts_;
};

}  // namespace

void addSqliteCppVariants(std::vector<Variant>& variants) {
    variants.push_back({"insert", "sqlitecpp", makePass<InsertPass>()});
    variants.push_back({"point", "sqlitecpp", makePass<PointPass>()});
    variants.push_back({"scan", "sqlitecpp", makePass<ScanPass>()});
    variants.push_back({"open", "sqlitecpp", makePass<OpenPass>()});
}

}  // namespace vordabench
