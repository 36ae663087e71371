#include "exclusive_transaction.h"

#include <sqlite3.h>

#include <string>

#include "handle_sql.h"

namespace zo {
namespace vorda {

// For the length of one of the library's own transactions the handle writes a rollback journal
// when the client turned it off or keeps it in memory (a crash in the middle of such a
// transaction would leave it half written), and syncs as fully as the engine can. The client's
// modes come back at the end of the scope. Set up outside any transaction.
class DurableWrites {
  public:
    explicit DurableWrites(sqlite3* handle) : handle_(handle) {
        firstCell(handle_, "PRAGMA journal_mode", nullptr, journal_);
        firstCell(handle_, "PRAGMA synchronous", nullptr, synchronous_);
        if (journal_ == "off" || journal_ == "memory") {
            execSql(handle_, "PRAGMA journal_mode = DELETE");
        } else {
            journal_.clear();
        }
        execSql(handle_, "PRAGMA synchronous = FULL");
    }
    ~DurableWrites() {
        if (!journal_.empty()) {
            execSql(handle_, "PRAGMA journal_mode = " + journal_);
        }
        if (!synchronous_.empty()) {
            execSql(handle_, "PRAGMA synchronous = " + synchronous_);
        }
    }
    DurableWrites(const DurableWrites&) = delete;
    DurableWrites& operator=(const DurableWrites&) = delete;

  private:
    sqlite3* handle_;
    std::string journal_;      // the client's journal mode, when it was changed
    std::string synchronous_;  // the client's synchronous mode, as a number
};

ExclusiveTransaction::ExclusiveTransaction(SQLiteDB& db, bool joinOpen, krGuard& guard)
    : db_(db),
      guard_(guard),
      own_(!joinOpen || sqlite3_get_autocommit(db.db_) != 0),
      durable_(own_ ? new DurableWrites(db.db_) : nullptr),
      begun_(own_ ? db.runCmdInt("BEGIN EXCLUSIVE;", guard) : 0) {}

ExclusiveTransaction::~ExclusiveTransaction() = default;

int ExclusiveTransaction::end(int rc) {
    if (!own_) {
        return rc;
    }
    if (rc >= 0) {
        rc = db_.runCmdInt("COMMIT;", guard_);
    }
    if (rc < 0 && sqlite3_get_autocommit(db_.db_) == 0) {
        db_.runCmdInt("ROLLBACK;", guard_);
    }
    return rc;
}

}  // namespace vorda
}  // namespace zo
