#ifndef VORDA_RELIABILITY_BOUND_ROWS_H
#define VORDA_RELIABILITY_BOUND_ROWS_H

// Rows whose values follow from their key, for scenarios that check that every value bound to
// a statement reaches its row. The table takes NULL in every column on purpose: an execution
// that lost its bound values stores a row of NULLs and answers success instead of failing a
// constraint, and the check then finds that row.

#include <boost/shared_ptr.hpp>
#include <set>
#include <string>
#include <vector>

#include "scenario.h"
#include "vorda/command.h"
#include "vorda/db_intf.h"
#include "vorda/schema.h"

namespace vorda_rel {

// The insert of one row: k, a, b.
extern const char* const kBoundInsertSql;
// Every row: id, k, a, b.
extern const char* const kBoundSelectSql;

// The table "bound" and an index on its key.
boost::shared_ptr<zo::vorda::Schema> boundSchema(int version = kTxSchemaVersion);

// Binds key k and the values that follow from it to the insert, which the caller has reset.
// After each bind, when between is set, it runs (a yield widens the windows between the binds).
void bindBoundRow(zo::vorda::Command& insert, long long k, void (*between)() = nullptr);

struct BoundRows {
    bool readable = false;
    long long rows = 0;
    std::set<long long> keys;
    long long doubled = 0;  // rows whose key another row has too
    // Rows with a NULL or a value other than the one bound for their key, each described.
    std::vector<std::string> misfilled;
};

// Reads every row through the library. Rows a failed read left empty are not counted; readable
// is false when the query could not be prepared.
BoundRows readBoundRows(const boost::shared_ptr<zo::vorda::DBIntf>& db);

}  // namespace vorda_rel

#endif
