#include "exclusive_hold.h"

#include <string.h>

#include "handle_sql.h"
#include "log.h"
#include "sqlitedb_internal.h"

namespace zo {
namespace vorda {

namespace {

// How many busy answers the taking of a hold waits out, and for how long.
struct BusyWaits {
    int waits;
    long long pauseUs;
    const std::string* path;
};

// One wait for a busy answer while a hold is taken (also the engine's busy handler, which with
// no waits answers at once): each through the platform's sleep, with the engine wrapper's mutex
// held, as every busy wait of the library. 0 once the waits are used up.
int _waitBusy(void* context, int answers) {
    const BusyWaits& busy = *static_cast<const BusyWaits*>(context);
    if (answers >= busy.waits) {
        return 0;
    }
    VLOG_FN(LOG_WARNING, "take", "%d: busy holding %s alone, %d", threadId(), busy.path->c_str(),
            answers + 1);
    sleepMicros((answers + 1) * busy.pauseUs);
    return 1;
}

// Locks the file locked (null: it cannot be had) through its own methods at the levels of a
// writer, up to exclusive, waiting out the busy answers of other users as busy says. The
// engine's code; nothing is kept locked when it fails.
int _lockFile(sqlite3_file* locked, BusyWaits& busy) {
    int rc = locked != nullptr ? SQLITE_OK : SQLITE_CANTOPEN;
    for (int answers = 0; rc == SQLITE_OK || rc == SQLITE_BUSY; ++answers) {
        const sqlite3_io_methods& io = *locked->pMethods;
        rc = io.xLock(locked, SQLITE_LOCK_SHARED);
        if (rc == SQLITE_OK) {
            rc = io.xLock(locked, SQLITE_LOCK_RESERVED);
            if (rc == SQLITE_BUSY) {
                // Another connection is writing: it needs this one's shared lock gone to commit,
                // so none is kept while waiting for it.
                io.xUnlock(locked, SQLITE_LOCK_NONE);
            }
        }
        if (rc == SQLITE_OK) {
            // A busy answer keeps the pending lock: readers that are in go on and finish, and no
            // new one comes in meanwhile.
            rc = io.xLock(locked, SQLITE_LOCK_EXCLUSIVE);
        }
        if (rc != SQLITE_BUSY || _waitBusy(&busy, answers) == 0) {
            break;
        }
    }
    if (rc != SQLITE_OK && locked != nullptr) {
        locked->pMethods->xUnlock(locked, SQLITE_LOCK_NONE);
    }
    return rc;
}

// Whether the first 100 bytes of a file of size bytes are a database header the engine opens:
// the magic text, file format versions it can write, the fixed payload fractions, a valid page
// size, and, where the header's page count is in force (its "valid for" number equals the change
// counter), no more pages than the file holds. A file cut short fails the last test: the engine
// calls it corrupt and will not even start a transaction on it.
bool _isOpenableHeader(const unsigned char* header, sqlite3_int64 size) {
    static const char kMagic[] = "SQLite format 3";
    if (memcmp(header, kMagic, sizeof kMagic) != 0 || header[18] > 2 || header[19] > 2 ||
        header[21] != 64 || header[22] != 32 || header[23] != 32) {
        return false;
    }
    const unsigned pageSize = (static_cast<unsigned>(header[16]) << 8) | header[17];
    if (pageSize != 1 && (pageSize < 512 || (pageSize & (pageSize - 1)) != 0)) {
        return false;
    }
    auto word = [header](int at) {
        return (static_cast<unsigned>(header[at]) << 24) |
               (static_cast<unsigned>(header[at + 1]) << 16) |
               (static_cast<unsigned>(header[at + 2]) << 8) | header[at + 3];
    };
    const sqlite3_int64 bytesPerPage = pageSize == 1 ? 65536 : pageSize;
    const bool countInForce = word(92) == word(24) && word(28) != 0;
    return !countInForce || static_cast<sqlite3_int64>(word(28)) * bytesPerPage <= size;
}

}  // namespace

ExclusiveHold::ExclusiveHold(sqlite3* handle, const std::string& path)
    : handle_(handle), path_(path), through_(Through::nothing), wal_(false) {}

ExclusiveHold::~ExclusiveHold() {
    release();
}

int ExclusiveHold::lockLevel() const {
    int level = SQLITE_LOCK_NONE;
    sqlite3_file* held = file();
    if (held == nullptr ||
        held->pMethods->xFileControl(held, SQLITE_FCNTL_LOCKSTATE, &level) != SQLITE_OK) {
        return SQLITE_LOCK_NONE;
    }
    return level;
}

sqlite3_file* ExclusiveHold::file() const {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(handle_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr) {
        return nullptr;
    }
    return file;
}

int ExclusiveHold::take(int waits, long long pauseUs, bool fileLockToo) {
    if (through_ != Through::nothing) {
        return SQLITE_OK;
    }
    // The first read tells the engine whether the file is in write-ahead-log mode; a file it
    // cannot read at all is no such file.
    execSql(handle_, "SELECT count(*) FROM sqlite_master");
    std::string mode;
    firstCell(handle_, "PRAGMA journal_mode", nullptr, mode);
    wal_ = mode == "wal";

    BusyWaits busy = {wal_ ? 0 : waits, pauseUs, &path_};
    // The engine waits for nobody itself: each busy answer is waited out here, where the
    // handle can first give back what it must not keep while it waits.
    BusyWaits none = {0, 0, &path_};
    sqlite3_busy_handler(handle_, _waitBusy, &none);
    int rc = execSql(handle_, "PRAGMA locking_mode = EXCLUSIVE");
    for (int answers = 0; rc == SQLITE_OK; ++answers) {
        rc = execSql(handle_, "BEGIN EXCLUSIVE");
        if (rc == SQLITE_OK) {
            // Committed at once: the lock stays with the handle, which may now read and write
            // the file, and the backup API may write over it (it refuses a handle in a
            // transaction).
            rc = execSql(handle_, "COMMIT");
            through_ = Through::engine;
            break;
        }
        if (rc != SQLITE_BUSY) {
            break;
        }
        if (!wal_ && lockLevel() < SQLITE_LOCK_RESERVED) {
            // Another connection is writing: its commit needs this handle's shared lock gone,
            // which the exclusive locking mode would keep all through the wait. With the
            // reserved lock had, the pending one is kept instead: readers that are in go on
            // and finish, and no new one comes in meanwhile.
            execSql(handle_, "PRAGMA locking_mode = NORMAL");
            execSql(handle_, "SELECT count(*) FROM sqlite_master");
        }
        if (_waitBusy(&busy, answers) == 0) {
            break;
        }
        rc = execSql(handle_, "PRAGMA locking_mode = EXCLUSIVE");
    }
    if (rc != SQLITE_OK && through_ == Through::nothing && isDamageVerdict(rc) && fileLockToo &&
        !wal_) {
        // The header is not a database's, or the file is cut short: no transaction starts on
        // it. The handle lets go of whatever it kept of its attempt, then the file is locked
        // through it directly, and the handle's own locks come on top of that lock later.
        execSql(handle_, "PRAGMA locking_mode = NORMAL");
        execSql(handle_, "SELECT count(*) FROM sqlite_master");
        rc = _lockFile(file(), busy);
        if (rc == SQLITE_OK) {
            through_ = Through::file;
            rc = execSql(handle_, "PRAGMA locking_mode = EXCLUSIVE");
        }
    }
    sqlite3_busy_timeout(handle_, kBusyTimeoutMs);
    if (rc != SQLITE_OK) {
        if (through_ != Through::nothing) {
            release();
        } else {
            execSql(handle_, "PRAGMA locking_mode = NORMAL");
            execSql(handle_, "SELECT count(*) FROM sqlite_master");
            if (wal_) {
                // A handle in write-ahead-log mode keeps its shared lock on the file, and the
                // engine does not give back the pending lock its failed exclusive one left:
                // while the handle kept it, no new connection could read the file.
                sqlite3_file* held = file();
                if (held != nullptr) {
                    held->pMethods->xUnlock(held, SQLITE_LOCK_SHARED);
                }
            }
        }
    }
    return rc;
}

void ExclusiveHold::release() {
    if (through_ == Through::nothing) {
        return;
    }
    const Through through = through_;
    through_ = Through::nothing;
    execSql(handle_, "PRAGMA locking_mode = NORMAL");
    // The engine gives up the locks it kept only at its next access to the file.
    execSql(handle_, "SELECT count(*) FROM sqlite_master");
    if (through == Through::file && !wal_) {
        // The lock taken through the file goes as well, whatever the handle did since.
        sqlite3_file* locked = file();
        if (locked != nullptr) {
            locked->pMethods->xUnlock(locked, SQLITE_LOCK_NONE);
        }
    }
}

int ExclusiveHold::headerOpenable(bool& openable) {
    openable = false;
    sqlite3_file* held = file();
    if (held == nullptr) {
        return SQLITE_CANTOPEN;
    }
    sqlite3_int64 size = 0;
    int rc = held->pMethods->xFileSize(held, &size);
    if (rc == SQLITE_OK && size >= 100) {
        unsigned char header[100];
        rc = held->pMethods->xRead(held, header, sizeof header, 0);
        openable = rc == SQLITE_OK && _isOpenableHeader(header, size);
    }
    return rc;
}

int ExclusiveHold::truncate() {
    sqlite3_file* held = file();
    if (held == nullptr) {
        return SQLITE_CANTOPEN;
    }
    int rc = held->pMethods->xTruncate(held, 0);
    if (rc == SQLITE_OK) {
        rc = held->pMethods->xSync(held, SQLITE_SYNC_NORMAL);
    }
    if (rc != SQLITE_OK) {
        return rc;
    }
    sqlite3_vfs* vfs = nullptr;
    sqlite3_file_control(handle_, "main", SQLITE_FCNTL_VFS_POINTER, &vfs);
    const std::string journal = path_ + "-journal";
    int exists = 0;
    if (vfs != nullptr &&
        vfs->xAccess(vfs, journal.c_str(), SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK &&
        exists != 0) {
        rc = vfs->xDelete(vfs, journal.c_str(), 1);
    }
    return rc;
}

}  // namespace vorda
}  // namespace zo
