/*
 * Logs why work on a transaction that outlived its engine handle is refused.
 */
#include "transaction_state.h"

#include "log.h"

namespace zo {
namespace vorda {

bool TransactionState::refused(const SQLiteDB& db) const {
    VLOG_FN(LOG_FAILURE, "refuses",
            "[%d %p] the transaction ended with the engine handle it was begun on (a close, reopen "
            "or rebuild of %s); refused until it is rolled back.",
            threadId(), static_cast<const void*>(this), db.getDBFile().c_str());
    // Constant, so that in cut(db) && refused(db) the answer is cut's alone.
    return true;
}

}  // namespace vorda
}  // namespace zo
