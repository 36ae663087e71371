#ifndef VORDA_SRC_TRANSACTION_STATE_H
#define VORDA_SRC_TRANSACTION_STATE_H

#include <atomic>

#include "vorda/sqlitedb.h"

namespace zo {
namespace vorda {

// The transaction that a connection began on the shared engine handle, as the connection, its
// commands and their readers see it.
//
// A transaction lives and dies with the engine handle it was begun on. When that handle is
// closed or replaced (a closedb, the reopen after a schema error, a rebuild), the engine has
// rolled back what the transaction did, and each later statement would commit on its own: part
// of the transaction would be committed without the rest. Such a transaction is cut: the
// statements of the connection's commands and its commit answer VORDA_ERR_SCHEMA, until the
// connection rolls back, which ends the state (and runs nothing: the new handle may carry
// another connection's transaction by then).
class TransactionState {
  public:
    TransactionState() : open_(false), generation_(0) {}
    TransactionState(const TransactionState&) = delete;
    TransactionState& operator=(const TransactionState&) = delete;

    // A transaction was begun on the handle of generation (read before the begin ran).
    void begun(unsigned generation) {
        generation_.store(generation, std::memory_order_relaxed);
        open_.store(true, std::memory_order_release);
    }
    // The transaction was committed or rolled back.
    void ended() { open_.store(false, std::memory_order_release); }
    // Whether a transaction was begun and has not ended since.
    bool open() const { return open_.load(std::memory_order_acquire); }
    // Whether a transaction is open and its handle is gone.
    bool cut(const SQLiteDB& db) const {
        return open_.load(std::memory_order_acquire) &&
               db.handleGeneration() != generation_.load(std::memory_order_relaxed);
    }
    // cut(db), with the level-1000 line that tells why a statement is refused. Inline: every
    // statement of a connection's command asks it.
    bool refuses(const SQLiteDB& db) const { return cut(db) && refused(db); }

  private:
    // Writes the line of refuses for a cut transaction; true.
    bool refused(const SQLiteDB& db) const;

    std::atomic<bool> open_;
    std::atomic<unsigned> generation_;
};

}  // namespace vorda
}  // namespace zo

#endif
