#ifndef VORDA_SRC_EXCLUSIVE_TRANSACTION_H
#define VORDA_SRC_EXCLUSIVE_TRANSACTION_H

// The library's own transactions on the engine wrapper's file (the rebuild for a new version,
// the repair): one exclusive transaction, so that other processes that have the file open wait
// and then find the whole change or nothing of it, committed atomically and durably whatever
// the client's settings (see DurableWrites in the unit). Its statements run through the
// wrapper's text runner, with its locked retries and its error handling.

#include <memory>

#include "vorda/krguard.h"
#include "vorda/sqlitedb.h"

namespace zo {
namespace vorda {

class DurableWrites;

// One exclusive transaction from its construction to end(). The caller holds the engine
// wrapper's mutex through guard for the object's whole life, and no statement of the text
// runner may be open.
class ExclusiveTransaction {
  public:
    // Begins the transaction ("BEGIN EXCLUSIVE;"), with durable writes until the object goes.
    // With joinOpen a transaction open on the handle already is joined instead: nothing is then
    // begun, committed or rolled back, and the client's modes are left alone.
    ExclusiveTransaction(SQLiteDB& db, bool joinOpen, krGuard& guard) VORDA_REQUIRES(db.mutex_);
    ~ExclusiveTransaction();  // the client's journal and synchronous modes come back
    ExclusiveTransaction(const ExclusiveTransaction&) = delete;
    ExclusiveTransaction& operator=(const ExclusiveTransaction&) = delete;

    // The begin's result: the handle's change count, or the begin's negative code (nothing is
    // open then, and end() must not be called). 0 for a joined transaction.
    int begun() const { return begun_; }
    // Ends the transaction after work that answered rc: commits when rc >= 0, rolls back when
    // rc or the commit failed and the engine has not rolled it back already. rc, or the commit's
    // result. A joined transaction is left as it is and rc answered.
    // The wrapper's mutex that the constructor required is still held, but the analysis cannot
    // tell that db_ is that wrapper.
    int end(int rc) VORDA_NO_THREAD_SAFETY_ANALYSIS;

  private:
    SQLiteDB& db_;
    krGuard& guard_;
    const bool own_;  // begun here, not joined
    std::unique_ptr<DurableWrites> durable_;
    int begun_;
};

}  // namespace vorda
}  // namespace zo

#endif
