#ifndef VORDA_TESTS_FAULT_VFS_H
#define VORDA_TESTS_FAULT_VFS_H

// A VFS for tests that wraps the real default VFS and injects faults: power cuts that leave the
// files as durable storage would after losing power, and I/O errors on a chosen call.
// FaultVfs::install() registers it as the process's default VFS, so every handle opened from
// then on, the library's included (it never names a VFS), goes through it. It is controlled by
// plain calls of the test and reads nothing from the environment. Every entry point may be
// called from any thread: one mutex guards the bookkeeping, and a write, truncation or sync
// holds it across the real call, so a before-image and the write that follows it never
// interleave with another thread's.
//
// The power-cut model
//
// Writes go to the real file at once, as the page cache shows them to every process, and reads
// come from the real file. For each file opened with a name as a database, rollback journal or
// WAL, the VFS keeps the file's size at its last completed xSync (its synced size) and, for each
// sector written or truncated away since then, the sector's content at that sync (its
// before-image; bytes beyond the synced size have none). The sector is the xSectorSize of the
// real file. A completed xSync makes the file's content and size durable; a sync that fails or
// is cut makes nothing durable. At a power cut every such file, independently of the others:
//   - keeps or loses each sector written since its last sync: a lost sector gets its whole
//     before-image back (zeros beyond the synced size). A sector never ends part old, part new,
//     and bytes of it that were not written keep their value, as the powersafe-overwrite
//     property the unix VFS reports promises;
//   - when it grew since the sync, ends at its synced size, at its current size or at a sector
//     boundary between the two: the extension is lost sector by sector from its end, and what
//     remains of it is torn like the rest;
//   - when it was truncated since the sync, keeps the truncation or gets its synced size back,
//     the sectors cut off returning with their before-images.
// How much is lost is drawn per file from the cut's seed (TornWrites::Random: a fraction in
// [0, 1], then each sector at random), or fixed: everything (AllLost) or nothing (AllKept).
// Creating a file is durable at once, and so is a deletion through xDelete (the rollback
// journal's deletion commits a transaction in DELETE mode, as it would where the directory is
// synced). The -shm file is not tracked: it does not survive a power cut, and the first
// connection after one truncates it and rebuilds the WAL index from the WAL. Changes made
// behind the VFS (a direct truncate or remove, as the library's emptying rebuild does) count
// as durable: a file whose identity or size no longer matches the bookkeeping is left as it is
// at a cut and tracked afresh from its next open.
//
// The cut restores the before-images chosen with direct system calls and ends the process with
// _exit(kPowerCutExitStatus): no atexit handler runs and no stdio buffer is flushed. The files
// stay open until the exit, so no POSIX lock of the process goes before every file is in its
// cut state. A cut with TornWrites::AllKept restores nothing: it leaves what a process killed at
// that call leaves, every write in the page cache and so in the file.
//
// The call hook
//
// A test may have a function of its own called before each counted call of the files whose
// names end in a suffix, on the thread that makes the call and outside the VFS's bookkeeping: it
// may wait there (a bounded pause that lets another thread act at exactly that moment of the
// caller's work), and other threads' calls go on meanwhile.

#include <functional>
#include <string>
#include <vector>

namespace vorda_test {

// The exit status of a process whose power was cut.
const int kPowerCutExitStatus = 97;

// The calls the VFS counts and can fail.
enum class Call { Read, Write, Sync, Truncate, Lock };
const int kCallKinds = 5;

// The I/O errors the VFS injects. Each replaces one kind of call and answers one code:
//   ReadError     xRead      SQLITE_IOERR_READ
//   ShortRead     xRead      SQLITE_IOERR_SHORT_READ, after reading the first half of the
//                            requested bytes and zero-filling the rest, as the unix VFS fills
//                            the part beyond the end of a file
//   WriteError    xWrite     SQLITE_IOERR_WRITE, nothing written
//   DiskFull      xWrite     SQLITE_FULL, nothing written
//   SyncError     xSync      SQLITE_IOERR_FSYNC, nothing made durable
//   TruncateError xTruncate  SQLITE_IOERR_TRUNCATE, the size unchanged
//   LockError     xLock      SQLITE_IOERR_LOCK, no lock taken
enum class Fault {
    ReadError,
    ShortRead,
    WriteError,
    DiskFull,
    SyncError,
    TruncateError,
    LockError
};

Call callOf(Fault fault);
// The SQLite result code the fault answers.
int resultOf(Fault fault);
// The fault's name for messages: the name of its result code without "SQLITE_".
const char* faultName(Fault fault);

// One fault to inject: on the nthCall-th call of the fault's kind (counted from addFault, on
// files whose name ends in fileSuffix, or on every file when it is empty; a file opened without
// a name never matches a suffix), and, when persistent, on every matching call after it.
struct FaultRule {
    Fault fault;
    long long nthCall;
    bool persistent;
    std::string fileSuffix;
};

// A fault that fired: its kind, the file's name ("" for a file opened without one) and the
// call's number among the calls its rule watched (nthCall for the first).
struct InjectedFault {
    Fault fault;
    std::string file;
    long long call;
};

// Where a cut falls: the nthCall-th xSync (before the real sync: it completes nothing), xWrite
// (after the write reached the file: it is torn like the others), either of the two, or any call
// the VFS counts (xRead, xWrite, xSync, xTruncate, xLock; after the real call, a sync then
// complete), counted from armPowerCut. A call the VFS answers with an injected fault is not
// counted.
enum class CutAt { Sync, Write, SyncOrWrite, AnyCall };
enum class TornWrites { Random, AllLost, AllKept };

struct PowerCut {
    CutAt at;
    long long nthCall;
    unsigned seed;  // draws what the cut loses
    TornWrites torn;
};

// A cut at a seeded random point: one of the next maxCalls writes and syncs.
PowerCut randomPowerCut(unsigned seed, long long maxCalls);

// A function called before a counted call: its kind, the file's name and, for xLock, the lock
// level asked for (SQLITE_LOCK_SHARED ...; 0 for the other kinds).
using CallHook = std::function<void(Call kind, const std::string& file, int lockLevel)>;

class FaultVfs {
  public:
    // Registers the VFS as the default on its first call and returns it. Call it before the
    // first handle is opened: a handle opened earlier stays on the real VFS.
    static FaultVfs& install();

    // Calls of the kind since install or the last resetCounters, on every file.
    long long calls(Call kind) const;
    void resetCounters();

    void addFault(const FaultRule& rule);
    // The faults clear: every rule goes and every call succeeds again. The record stays.
    void clearFaults();
    // The faults that fired, in order, since install or the last reset.
    std::vector<InjectedFault> injectedFaults() const;

    // At most one cut is armed; arming replaces the one armed before.
    void armPowerCut(const PowerCut& cut);
    void disarmPowerCut();
    // Cuts the power now.
    [[noreturn]] void cutPowerNow(unsigned seed, TornWrites torn);

    // Calls hook before every counted call of a file whose name ends in fileSuffix (every file
    // opened with a name when it is empty), from whichever thread makes it, until it is
    // replaced or cleared. The hook may add and clear faults (it runs outside the VFS's
    // bookkeeping), but not set or clear the hook; that is done while no thread is inside it.
    void setCallHook(const std::string& fileSuffix, CallHook hook);
    void clearCallHook();
    // What every file holds now counts as durable, as after a sync of each: a child process
    // forked to be cut calls it first, so that nothing its parent wrote is lost in its cut.
    void markAllDurable();
    // Whether xSync also syncs the real file (the default). A scenario that never loses power
    // for real may turn it off: the model alone decides what survives a cut, without a flush of
    // the disk per sync.
    void setRealSyncs(bool on);

    // Back to the state after install: no fault, no cut, no hook, zero counters, an empty
    // record, real syncs, everything durable.
    void reset();

  private:
    FaultVfs() = default;
};

}  // namespace vorda_test

#endif
