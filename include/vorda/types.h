#ifndef VORDA_TYPES_H
#define VORDA_TYPES_H

namespace zo {
namespace vorda {

// Result codes. Every operation that can fail returns an int: 0 or a non-negative count on
// success, one of these (or a negated POSIX errno) on failure. There is no -1002.
enum vordaError_t {
    VORDA_ERR_WRONG_VERSION = -1001,  // file must be built anew (cannot open, version differs)
    VORDA_ERR_SCHEMA = -1003,         // schema error; the engine handle may have been reopened
    VORDA_ERR_NOT_OPEN = -1004,       // no file open, or another file is open
    VORDA_ERR_LOCKED = -1005,         // SQLITE_LOCKED; retried by the engine wrapper for ~1 min
    VORDA_ERR_MISUSE = -1006,         // SQLITE_MISUSE
    VORDA_ERR_FULL = -1007,           // SQLITE_FULL: disk or page limit reached
    VORDA_ERR_CORRUPT = -1008,        // corrupt file; a rebuild from the schema was attempted
    VORDA_ERR_FAILED = -1234          // any other failure
};

// The enumerations have int as their fixed underlying type: callers may pass values outside
// the tables (the setters and reopendb answer them), and such values must stay well defined.

// Argument of DBIntf::setSyncMode.
enum syncMode_t : int { SYNC_FULL = 0, SYNC_OFF = 1, SYNC_NORMAL = 2 };

// Argument of DBIntf::setJournalMode.
enum journalMode_t : int {
    JOURNAL_DELETE = 0,
    JOURNAL_TRUNCATE = 1,
    JOURNAL_PERSIST = 2,
    JOURNAL_MEMORY = 3,
    JOURNAL_WAL = 4,
    JOURNAL_OFF = 5
};

// First argument of DBIntf::reopendb.
enum reopenMode_t : int {
    REOPEN_DBFS = 0,  // repeat the last media registration; by file path if never registered
    REOPEN_FILE = 1   // reopen the last opened file path
};

// Value of DBIntf::getState().
enum dbState_t : int {
    OPEN = 0,
    CLOSED = 1,
    CLOSED_FOR_OPENDB = 2,
    CLOSED_FOR_REBUILD = 3,
    CLOSED_FOR_REPAIR = 4,
    REOPENING = 5,
    OPEN_FAILED = 6
};

}  // namespace vorda
}  // namespace zo

#endif
