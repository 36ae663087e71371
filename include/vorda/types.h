#ifndef VORDA_TYPES_H
#define VORDA_TYPES_H

/// @file
/// The result codes and the enumerations of the interface.

namespace zo {
namespace vorda {

/// Result codes. Every operation that can fail returns an int: 0 or a non-negative count on
/// success, one of these (or a negated POSIX errno) on failure. There is no -1002.
enum vordaError_t {
    VORDA_ERR_WRONG_VERSION = -1001,  ///< file must be built anew (cannot open, version differs)
    VORDA_ERR_SCHEMA = -1003,         ///< schema error; the engine handle may have been reopened
    VORDA_ERR_NOT_OPEN = -1004,       ///< no file open, or another file is open
    VORDA_ERR_LOCKED = -1005,         ///< SQLITE_LOCKED; retried by the engine wrapper for ~1 min
    VORDA_ERR_MISUSE = -1006,         ///< SQLITE_MISUSE
    VORDA_ERR_FULL = -1007,           ///< SQLITE_FULL: disk or page limit reached
    VORDA_ERR_CORRUPT = -1008,        ///< corrupt file; a rebuild from the schema was attempted
    VORDA_ERR_FAILED = -1234          ///< any other failure
};

/// @file
/// The enumerations have int as their fixed underlying type: callers may pass values outside
/// the tables (the setters and reopendb answer them), and such values must stay well defined.

/// Argument of DBIntf::setSyncMode.
enum syncMode_t : int {
    SYNC_FULL = 0,   ///< PRAGMA synchronous = FULL
    SYNC_OFF = 1,    ///< PRAGMA synchronous = OFF
    SYNC_NORMAL = 2  ///< PRAGMA synchronous = NORMAL
};

/// Argument of DBIntf::setJournalMode.
enum journalMode_t : int {
    JOURNAL_DELETE = 0,    ///< PRAGMA journal_mode = DELETE
    JOURNAL_TRUNCATE = 1,  ///< PRAGMA journal_mode = TRUNCATE
    JOURNAL_PERSIST = 2,   ///< PRAGMA journal_mode = PERSIST
    JOURNAL_MEMORY = 3,    ///< PRAGMA journal_mode = MEMORY
    JOURNAL_WAL = 4,       ///< PRAGMA journal_mode = WAL
    JOURNAL_OFF = 5        ///< PRAGMA journal_mode = OFF
};

/// First argument of DBIntf::reopendb.
enum reopenMode_t : int {
    REOPEN_DBFS = 0,  ///< repeat the last media registration; by file path if never registered
    REOPEN_FILE = 1   ///< reopen the last opened file path
};

/// Value of DBIntf::getState().
enum dbState_t : int {
    /// A file is open and was accepted: clients may work.
    OPEN = 0,
    /// Nothing open: the initial state, and after closedb.
    CLOSED = 1,
    /// opendb closed the file open before and is opening the new one.
    CLOSED_FOR_OPENDB = 2,
    /// A caller that is not the master could not open the file, or found a version it cannot
    /// use or a damaged file: a master must build it anew.
    CLOSED_FOR_REBUILD = 3,
    /// A caller that is not the master found a table missing, or another failure of the check:
    /// a master must repair the file.
    CLOSED_FOR_REPAIR = 4,
    /// reopendb is at work.
    REOPENING = 5,
    /// A master's open failed, or its rebuild, repair or integrity check did: the file is closed.
    OPEN_FAILED = 6
};

}  // namespace vorda
}  // namespace zo

#endif
