#ifndef VORDA_SRC_SQLITEDB_INTERNAL_H
#define VORDA_SRC_SQLITEDB_INTERNAL_H

// Helpers shared by the engine wrapper's source units; not part of the library's interface.

#include <string>

#include "vorda/krguard.h"
#include "vorda/sqlitedb.h"

namespace zo {
namespace vorda {

// The back-off step of every retry loop after VORDA_ERR_LOCKED (attempts counted from 1 by the
// caller): logs the attempt, releases the engine wrapper's mutex through the caller's guard,
// sleeps min(attempt, 15) x 137,232 us, and takes the mutex again. False, at once and without
// sleeping, once kLockedAttempts attempts (about a minute of back-off) have failed: the lock is
// then held by a statement of this very handle that nobody finishes (a reader left in the
// middle of a table that is being dropped), and waiting longer would hang the caller for good;
// the statement loops give up with VORDA_ERR_LOCKED.
const int kLockedAttempts = 40;
bool lockedBackoff(int attempt, krGuard& guard);

// Sleeps through the platform for a number of microseconds, given as seconds and microseconds
// below one second. The caller's mutexes stay as they are.
void sleepMicros(long long micros);

// The engine statement of stmt, prepared again first when it was invalidated: 0 with handle
// set, or recreateStatement's code (handle null). A valid statement, as on every row of a scan
// or insert, is taken without recreateStatement's work. REQUIRES the wrapper's mutex held.
int usableStatement(SQLiteDB& db, const boost::shared_ptr<VordaStmt>& stmt, krGuard& guard,
                    sqlite3_stmt*& handle);

// Free-space log line (capacity, free, available) of the file system holding path.
void _printSpaceInfo(const std::string& path);
// _printSpaceInfo for the fixed list of directories the platform writes to.
void printAllSpaceInfo();

}  // namespace vorda
}  // namespace zo

#endif
