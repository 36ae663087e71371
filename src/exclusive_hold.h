#ifndef VORDA_SRC_EXCLUSIVE_HOLD_H
#define VORDA_SRC_EXCLUSIVE_HOLD_H

// Holding a database file alone through one engine handle: from take() to release() no other
// connection, of this process or another, reads or writes the file, while the handle itself goes
// on reading and writing it (its statements, and the backup API writing over it). What a rebuild
// decides on the engine's verdict stays true until its replacement is committed.
//
// The hold is the engine's exclusive locking mode, in which a handle keeps every lock it takes
// until the mode goes back to normal and the file is touched, together with an exclusive
// transaction that takes the file's exclusive lock at once. A file whose header the engine does
// not read as a database cannot start that transaction: it is locked through the handle's own
// file instead, at the same level, and the handle's later locks come on top of that one.
//
// In write-ahead-log mode every connection that has the file open keeps a shared lock on it, so
// the file can be held only while no other connection has it open; the hold then fails at once
// instead of waiting. In the rollback journal modes the busy answers of other users are waited
// out for a short while, each wait through the platform's sleep (the handle's own busy timeout
// is put back afterwards): while another connection writes, the handle keeps no lock, so that
// the writer can commit; while others read, it keeps the pending lock, so that they finish and
// no new reader comes in.
//
// The caller holds the engine wrapper's mutex (in words only: the hold is handed a handle, not
// the wrapper) and owns the handle: no statement or transaction of it may be open when the hold
// is taken.

#include <sqlite3.h>

#include <string>

namespace zo {
namespace vorda {

class ExclusiveHold {
  public:
    // How the file is held: not at all, through the engine's locking mode, or (for a file the
    // engine does not read as a database) through the handle's own file.
    enum class Through { nothing, engine, file };

    ExclusiveHold(sqlite3* handle, const std::string& path);
    ~ExclusiveHold();  // releases the hold
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

    // Takes the hold, waiting out at most waits busy answers (none in write-ahead-log mode),
    // the n-th after a sleep of n x pauseUs. With fileLockToo false, a file the engine does not
    // read as a database is not held at all (its code is answered). SQLITE_OK, or the engine's
    // code (SQLITE_BUSY when another connection keeps it) with nothing held.
    int take(int waits, long long pauseUs, bool fileLockToo = true);
    // Gives the file back to the other connections: normal locking mode, and the access that
    // makes the engine let go of its locks.
    void release();
    // Leaves the hold to the handle: it keeps the file (in exclusive locking mode) after this
    // object is gone, until somebody puts it back into normal locking mode.
    void keep() { through_ = Through::nothing; }

    Through through() const { return through_; }
    // Whether the file is in write-ahead-log mode (known once take() ran).
    bool walMode() const { return wal_; }

    // For a hold through the file: whether its first 100 bytes, read under the lock, are now a
    // header the engine opens (another master rebuilt it meanwhile). The engine's code when they
    // could not be read.
    int headerOpenable(bool& openable);
    // For a hold through the file: cuts it to nothing and syncs it, then deletes its rollback
    // journal (which would otherwise be played back into the rebuilt file); the journal stays
    // when the cut failed. The engine's code.
    int truncate();

  private:
    sqlite3_file* file() const;
    // The lock the handle holds on the file (SQLITE_LOCK_NONE to SQLITE_LOCK_EXCLUSIVE), as its
    // file tells; SQLITE_LOCK_NONE when it cannot tell.
    int lockLevel() const;

    sqlite3* handle_;
    std::string path_;
    Through through_;
    bool wal_;
};

}  // namespace vorda
}  // namespace zo

#endif
