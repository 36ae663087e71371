#ifndef VORDA_SRC_TRANSACTION_STATE_H
#define VORDA_SRC_TRANSACTION_STATE_H

#include "vorda/sqlitedb.h"

namespace zo {
namespace vorda {

// The transaction that a connection began on the shared engine handle, as the connection, its
// commands and their readers see it.
//
// A transaction lives on the engine handle it was begun on, and the engine may end it without
// being asked: when that handle is closed or replaced (a closedb, the reopen after a schema
// error, a rebuild), and when a statement in it fails in a way that makes the engine roll the
// whole transaction back (a full disk, an I/O error). Each later statement would then commit
// on its own: part of the transaction would be committed without the rest. Such a transaction
// is cut: the statements of the connection's commands and its commit answer VORDA_ERR_SCHEMA,
// until the connection rolls back, which ends the state and runs nothing (the handle may carry
// another connection's transaction by then).
//
// Every member REQUIRES the mutex of the engine wrapper that the connection works on: the
// wrapper decides, under it and right before the engine runs a statement, whether the
// transaction still stands (see SQLiteDB::runStatementFor). The analysis cannot name that mutex
// here: the state does not know its wrapper, whose members are its only callers.
class TransactionState {
  public:
    // Why a transaction is cut.
    enum class Cut {
        none,        // not cut (or not open)
        handleGone,  // its engine handle was closed or replaced
        rolledBack   // the engine rolled it back after a failed statement
    };

    TransactionState() : open_(false), rolledBack_(false), generation_(0) {}
    TransactionState(const TransactionState&) = delete;
    TransactionState& operator=(const TransactionState&) = delete;

    // A transaction was begun on the handle of generation.
    void begunInt(unsigned generation) {
        open_ = true;
        rolledBack_ = false;
        generation_ = generation;
    }
    // The transaction was committed or rolled back, or its cut state was rolled back.
    void endedInt() {
        open_ = false;
        rolledBack_ = false;
    }
    // The engine rolled the open transaction back on its own.
    void rolledBackInt() { rolledBack_ = open_; }
    // Whether the transaction is cut, the handle now being of generation.
    Cut cutInt(unsigned generation) const {
        if (!open_) {
            return Cut::none;
        }
        if (generation != generation_) {
            return Cut::handleGone;
        }
        return rolledBack_ ? Cut::rolledBack : Cut::none;
    }
    // Whether a transaction is open and stands on the handle of generation.
    bool standsInt(unsigned generation) const { return open_ && cutInt(generation) == Cut::none; }
    // Whether a statement in role runs without a closer look (SQLiteDB::admitCutInt), as nearly
    // every statement does: no transaction is open, or it stands on the handle of generation
    // and the statement is not the rollback (which asks the engine whether it still has one).
    // Inline: every statement of a connection's command asks it.
    bool admitsInt(unsigned generation, SQLiteDB::TransactionRole role) const {
        return !open_ || (role != SQLiteDB::TransactionRole::rollback &&
                          generation == generation_ && !rolledBack_);
    }

  private:
    bool open_;
    bool rolledBack_;
    unsigned generation_;  // of the handle it was begun on
};

inline int SQLiteDB::admitInt(TransactionState* transaction, TransactionRole role) {
    return transaction == nullptr || transaction->admitsInt(handleGeneration(), role)
               ? kAdmitted
               : admitCutInt(*transaction, role);
}

}  // namespace vorda
}  // namespace zo

#endif
