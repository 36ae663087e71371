/*
 * Sits between SQLite and the default VFS, so that each read, write, sync, truncation or lock of a
 * file passes through the test's settings before it reaches the real file. Such a call first runs
 * the hook, then checks the fault rules, and goes to the real VFS when no rule fires; an armed
 * power cut is checked around that real call. Writes and truncations of tracked files save old
 * sector contents beforehand, and a successful sync drops them, so what is saved at a cut is
 * exactly what may still be lost. The FaultVfs methods only change the shared Controls object,
 * which the I/O methods consult under its mutex.
 */
#include "fault_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace vorda_test {

namespace {

// What the VFS knows of one file it tracks for power cuts (see the model in the header).
struct TrackedFile {
    // Device and inode identify the file itself, not just its path. When they no longer match at a
    // cut or at an open, the saved sectors belong to some other file and are not used.
    dev_t device = 0;
    ino_t inode = 0;
    long long sectorSize = 4096;
    // The two sizes are equal right after a sync. A larger current size means growth that a cut
    // may take back, a smaller one a truncation that a cut may undo.
    long long syncedSize = 0;
    long long size = 0;
    // The content at the last sync of each sector written or truncated away since then, by
    // sector number: the sector's bytes below the synced size (none when it lies beyond).
    std::map<long long, std::string> beforeImages;
};

// The count belongs to the rule and starts at zero when the rule is added, so resetting the global
// counters does not shift the call on which the rule fires.
struct WatchingRule {
    FaultRule rule;
    long long seen;
};

// Suffix and function live in one immutable object, so a thread never pairs the suffix of one hook
// with the function of another.
struct HookEntry {
    std::string fileSuffix;
    CallHook hook;
};

struct Controls {
    std::mutex mutex;
    sqlite3_vfs* real = nullptr;
    sqlite3_vfs vfs;
    // Indexed by the numeric value of Call, so kCallKinds has to stay equal to the number of its
    // enumerators.
    long long counters[kCallKinds] = {};
    std::vector<WatchingRule> rules;
    std::vector<InjectedFault> injected;
    bool cutArmed = false;
    PowerCut cut = {CutAt::Sync, 0, 0, TornWrites::Random};
    // Counts the calls that matter to the armed cut since it was armed; it is separate from the
    // counters above and from each rule's own count.
    long long cutSeen = 0;
    // Whether an armed cut falls after some call other than a write: read without the mutex,
    // so that the calls that never cut otherwise take it only when one may.
    std::atomic<bool> cutAfterAnyCall{false};
    // Lets runHook skip the mutex on every call while no hook is set.
    std::atomic<bool> hooked{false};
    std::shared_ptr<const HookEntry> hook;
    bool realSyncs = true;
    // By path, ordered so that a cut with a given seed restores the same sectors every time.
    std::map<std::string, TrackedFile> files;
};

// Never destroyed: a handle may still be closed while the process's statics go away.
Controls& controls() {
    // The initialization of a function-local static is thread-safe, so the first callers may come
    // from different threads.
    static Controls* instance = new Controls;
    return *instance;
}

// Read without the mutex: install sets the pointer once, before the VFS is registered, and nothing
// changes it later.
sqlite3_vfs* realVfs() {
    return controls().real;
}

// The file the VFS hands to SQLite; the real VFS's file follows it in the same allocation.
struct FaultFile {
    // Has to stay the first member: SQLite only knows a sqlite3_file pointer, and asFault casts
    // that same address back to the whole struct.
    sqlite3_file base;
    sqlite3_file* real;
    const char* name;  // kept valid by SQLite until xClose; null for a temporary file
    bool tracked;
};

// Rounds the header up to a multiple of 8 so that the real VFS's file behind it is aligned: a size
// of 20 gives 27 with its low three bits cleared, which is 24, while 32 stays 32.
const int kFileHeaderSize = static_cast<int>((sizeof(FaultFile) + 7) & ~static_cast<size_t>(7));

FaultFile* asFault(sqlite3_file* file) {
    return reinterpret_cast<FaultFile*>(file);
}

const sqlite3_io_methods& realMethods(FaultFile* file) {
    return *file->real->pMethods;
}

// The empty suffix is tested before the null name, so a rule without a suffix also covers
// temporary files, which have no name. For "a.db-wal" and "-wal" the comparison starts at
// character 4 of the name.
bool endsWith(const char* name, const std::string& suffix) {
    if (suffix.empty()) {
        return true;
    }
    if (name == nullptr) {
        return false;
    }
    const size_t length = strlen(name);
    return length >= suffix.size() &&
           suffix.compare(0, suffix.size(), name + length - suffix.size(), suffix.size()) == 0;
}

// Counts a call of kind on the file and tells whether a rule replaces it by a fault (the first
// rule that fires when several do). Expects the mutex.
bool faultFor(Controls& c, Call kind, const char* name, Fault& fault) {
    // Counted whether or not a rule fires, so calls() includes the calls answered with a fault.
    ++c.counters[static_cast<int>(kind)];
    bool fired = false;
    for (WatchingRule& watching : c.rules) {
        if (callOf(watching.rule.fault) != kind || !endsWith(name, watching.rule.fileSuffix)) {
            continue;
        }
        // Each matching rule advances even after another one has fired, so its numbering does not
        // depend on the other rules. A one-shot rule that comes due on a call already taken by an
        // earlier rule is passed over and does not fire later.
        ++watching.seen;
        // With nthCall 3, a persistent rule fires on its matching calls 3, 4, 5 and so on, a
        // one-shot rule on call 3 alone.
        const bool due = watching.rule.persistent ? watching.seen >= watching.rule.nthCall
                                                  : watching.seen == watching.rule.nthCall;
        if (due && !fired) {
            fired = true;
            fault = watching.rule.fault;
            c.injected.push_back({fault, name != nullptr ? name : "", watching.seen});
        }
    }
    return fired;
}

// Whether the armed cut falls on this call of kind, asked right before the real call or right
// after it. Expects the mutex.
bool cutDue(Controls& c, Call kind, bool afterCall) {
    if (!c.cutArmed) {
        return false;
    }
    // A sync is asked about twice, before and after the real call, but each kind of cut accepts at
    // most one of the two moments, so one sync never counts twice.
    const bool syncBefore = kind == Call::Sync && !afterCall;
    const bool writeAfter = kind == Call::Write && afterCall;
    bool counts = false;
    switch (c.cut.at) {
        case CutAt::Sync:
            counts = syncBefore;
            break;
        case CutAt::Write:
            counts = writeAfter;
            break;
        case CutAt::SyncOrWrite:
            counts = syncBefore || writeAfter;
            break;
        case CutAt::AnyCall:
            counts = afterCall;
            break;
    }
    if (!counts) {
        return false;
    }
    // Asking changes the count, so a caller may ask only once for each moment of a call. With
    // nthCall 2, the first counted call gives 1 and goes on, the second gives 2 and the cut is
    // due.
    ++c.cutSeen;
    return c.cutSeen >= c.cut.nthCall;
}

TrackedFile newTrackedFile(const char* name, sqlite3_file* real) {
    TrackedFile tracked;
    struct stat st;
    // When the path cannot be examined, device and inode stay 0, and the identity check in cutFile
    // then normally leaves the file alone.
    if (stat(name, &st) == 0) {
        tracked.device = st.st_dev;
        tracked.inode = st.st_ino;
    }
    sqlite3_int64 size = 0;
    if (real->pMethods->xFileSize(real, &size) == SQLITE_OK) {
        tracked.size = size;
    }
    // Whatever the file holds when tracking begins counts as durable, because nothing is known of
    // earlier writes.
    tracked.syncedSize = tracked.size;
    const int sectorSize = real->pMethods->xSectorSize(real);
    tracked.sectorSize = sectorSize > 0 ? sectorSize : 4096;
    return tracked;
}

// The bookkeeping of an open tracked file, made when there is none. Expects the mutex.
TrackedFile& trackedFile(Controls& c, FaultFile* file) {
    // The entry can be missing although the file is open, since markAllDurable, reset and a
    // deletion drop it. Writers therefore ask for it before the real call: the new entry then
    // takes the content before the write as durable, not the write itself.
    std::map<std::string, TrackedFile>::iterator it = c.files.find(file->name);
    if (it == c.files.end()) {
        it = c.files.emplace(file->name, newTrackedFile(file->name, file->real)).first;
    }
    return it->second;
}

// At an open: a file changed behind the VFS since it was last seen is tracked afresh, as it is
// now. Expects the mutex.
void trackOpened(Controls& c, FaultFile* file) {
    std::map<std::string, TrackedFile>::iterator it = c.files.find(file->name);
    if (it != c.files.end()) {
        struct stat st;
        const bool same = stat(file->name, &st) == 0 && st.st_dev == it->second.device &&
                          st.st_ino == it->second.inode && st.st_size == it->second.size;
        // A second connection to an unchanged file must keep the existing history; starting afresh
        // here would make the first connection's unsynced writes count as durable.
        if (same) {
            return;
        }
        c.files.erase(it);
    }
    trackedFile(c, file);
}

// Keeps the before-image of every sector of [from, to) that has none yet. Expects the mutex.
void saveBeforeImages(TrackedFile& tracked, sqlite3_file* real, long long from, long long to) {
    const long long sector = tracked.sectorSize;
    // Covers each sector the range touches, even partly: with sectors of 4096 bytes, a write of
    // 100 bytes at offset 4090 ends at 4190 and saves sectors 0 and 1.
    for (long long index = from / sector; index * sector < to; ++index) {
        // The first image since the sync is the one to keep; by the second write to the sector the
        // file already holds unsynced content.
        if (tracked.beforeImages.count(index) != 0) {
            continue;
        }
        const long long start = index * sector;
        // Only bytes below the synced size were durable. With a synced size of 5000 and sectors of
        // 4096, the image of sector 1 has 904 bytes.
        const long long end = std::min(start + sector, tracked.syncedSize);
        std::string image;
        if (end > start) {
            image.resize(static_cast<size_t>(end - start));
            // A short read zero-fills, which is what the file held there.
            real->pMethods->xRead(real, &image[0], static_cast<int>(end - start), start);
        }
        // An empty image is stored as well: it records that the sector was written since the sync,
        // and a cut that loses it fills it with zeros.
        tracked.beforeImages.emplace(index, std::move(image));
    }
}

// Asks the file for its size after a failed write or truncation, which may have changed it in
// part; the fallback stands in when that fails too.
long long realSize(sqlite3_file* real, long long fallback) {
    sqlite3_int64 size = 0;
    return real->pMethods->xFileSize(real, &size) == SQLITE_OK ? size : fallback;
}

bool writeAll(int fd, const char* data, long long length, long long offset) {
    while (length > 0) {
        // pwrite may take fewer bytes than asked, so the loop goes on with the rest: 1000 of 4096
        // written leaves 3096 at an offset 1000 higher. A call that writes nothing ends it with
        // false.
        const ssize_t done = pwrite(fd, data, static_cast<size_t>(length), offset);
        if (done <= 0) {
            return false;
        }
        data += done;
        length -= done;
        offset += done;
    }
    return true;
}

// The size the file ends at after a cut.
long long sizeAfterCut(const TrackedFile& tracked, TornWrites torn, double lossShare,
                       std::mt19937& random) {
    if (torn == TornWrites::AllKept || tracked.size == tracked.syncedSize) {
        return tracked.size;
    }
    if (torn == TornWrites::AllLost) {
        return tracked.syncedSize;
    }
    if (tracked.size < tracked.syncedSize) {
        // A truncation is kept or undone as a whole; no size between the two is chosen.
        return std::bernoulli_distribution(lossShare)(random) ? tracked.syncedSize : tracked.size;
    }
    // Grown: the synced size, a sector boundary between, or the current size.
    const long long sector = tracked.sectorSize;
    // The first sector boundary strictly above the synced size and the last one strictly below the
    // current size. With sectors of 4096, a synced size of 4096 and a current size of 12288, both
    // are 2, so one boundary lies between.
    const long long firstBoundary = tracked.syncedSize / sector + 1;
    const long long lastBoundary = (tracked.size - 1) / sector;
    const long long between = lastBoundary >= firstBoundary ? lastBoundary - firstBoundary + 1 : 0;
    // In that example pick runs from 0 to 2: 0 gives 4096, 1 gives 2 * 4096 = 8192 and 2 gives
    // 12288. Growth from 5000 to 6000 crosses no boundary, so only the two sizes themselves
    // remain.
    const long long pick = std::uniform_int_distribution<long long>(0, between + 1)(random);
    if (pick == 0) {
        return tracked.syncedSize;
    }
    return pick == between + 1 ? tracked.size : (firstBoundary + pick - 1) * sector;
}

// Puts one file into its state after the cut. Expects the mutex.
void cutFile(const std::string& path, const TrackedFile& tracked, TornWrites torn,
             std::mt19937& random) {
    // Skips files with nothing unsynced before any random number is drawn for them.
    if (tracked.size == tracked.syncedSize && tracked.beforeImages.empty()) {
        return;
    }
    // Left open on purpose until the exit: closing it would drop the process's POSIX locks on
    // the file while other files are not cut yet.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != tracked.device ||
        st.st_ino != tracked.inode || st.st_size != tracked.size) {
        return;  // removed or changed behind the VFS: durable as it is
    }
    // One share is drawn for the whole file and then used as the chance of each sector, so some
    // files lose nearly everything and others almost nothing. The shares 1.0 and 0.0 make the
    // later draws certain.
    const double lossShare = torn == TornWrites::AllLost ? 1.0
                             : torn == TornWrites::AllKept
                                 ? 0.0
                                 : std::uniform_real_distribution<>(0.0, 1.0)(random);
    const long long finalSize = sizeAfterCut(tracked, torn, lossShare, random);
    const long long sector = tracked.sectorSize;
    const std::string zeros(static_cast<size_t>(sector), '\0');
    for (const auto& entry : tracked.beforeImages) {
        const long long start = entry.first * sector;
        // The sectors come in ascending order, so once one starts at or past the final size, the
        // later ones do too.
        if (start >= finalSize) {
            break;
        }
        // Drawn for each sector reached, even when truncatedAway decides the outcome anyway, so
        // the order of draws does not depend on that.
        const bool lostByChance = std::bernoulli_distribution(lossShare)(random);
        // A sector that lay beyond the truncation comes back only with its old content.
        const bool truncatedAway = finalSize > tracked.size && start + sector > tracked.size;
        if (!lostByChance && !truncatedAway) {
            continue;
        }
        const std::string& image = entry.second;
        // With an image of 904 bytes at offset 4096 and a final size of 8192, the image is written
        // up to 5000 and zeros fill the 3192 bytes from there to 8192.
        const long long imageEnd =
            std::min(start + static_cast<long long>(image.size()), finalSize);
        if (imageEnd > start) {
            writeAll(fd, image.data(), imageEnd - start, start);
        }
        const long long zeroEnd = std::min(start + sector, finalSize);
        if (zeroEnd > imageEnd) {
            writeAll(fd, zeros.data(), zeroEnd - imageEnd, imageEnd);
        }
    }
    // Comes after the sector writes, which may have extended a truncated file only as far as its
    // last restored byte; this sets the exact size in both directions.
    if (finalSize != tracked.size) {
        // Nothing is left to do when it fails: the file stays as the writes left it.
        const int ignored = ftruncate(fd, finalSize);
        (void)ignored;
    }
}

// Expects the mutex, and keeps it: the process ends here.
[[noreturn]] void cutPower(Controls& c, unsigned seed, TornWrites torn) {
    std::mt19937 random(seed);
    // Keeping the mutex holds back writes, truncations and syncs made through this VFS by other
    // threads while the files are put into their final state. One generator runs through all
    // files, so each file's draws depend on the files before it.
    for (const auto& entry : c.files) {
        cutFile(entry.first, entry.second, torn, random);
    }
    _exit(kPowerCutExitStatus);
}

// After a real call of kind that ran without the mutex: cuts the power when the armed cut falls
// on it.
void cutAfter(Controls& c, Call kind) {
    // Needed only for reads and locks, whose real calls run outside the mutex; the other kinds
    // already hold it and ask cutDue directly.
    if (!c.cutAfterAnyCall) {
        return;
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    if (cutDue(c, kind, true)) {
        cutPower(c, c.cut.seed, c.cut.torn);
    }
}

// Before a counted call: the test's hook, when one is set and the file is one of its own. Runs
// it without the mutex.
void runHook(Controls& c, Call kind, const FaultFile* file, int lockLevel) {
    // The unlocked check is only a shortcut. The hook may be cleared before the mutex is taken,
    // which is why the copied pointer is tested again below.
    if (!c.hooked || file->name == nullptr) {
        return;
    }
    std::shared_ptr<const HookEntry> entry;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        // The copy keeps the entry alive while its function runs without the mutex.
        entry = c.hook;
    }
    if (entry && endsWith(file->name, entry->fileSuffix)) {
        entry->hook(kind, file->name, lockLevel);
    }
}

// --- I/O methods ---------------------------------------------------------------------------

int faultClose(sqlite3_file* file) {
    FaultFile* f = asFault(file);
    // The bookkeeping stays in Controls after the close, since closing makes nothing durable:
    // unsynced writes of a closed file can still be lost in a cut.
    return realMethods(f).xClose(f->real);
}

int faultRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    FaultFile* f = asFault(file);
    Controls& c = controls();
    runHook(c, Call::Read, f, 0);
    // Only a starting value: faultFor sets the fault when it returns true, and it is not used
    // otherwise.
    Fault fault = Fault::ReadError;
    bool fired;
    {
        // The mutex is released before the real read, so reads on different threads do not wait
        // for each other.
        std::lock_guard<std::mutex> lock(c.mutex);
        fired = faultFor(c, Call::Read, f->name, fault);
    }
    if (!fired) {
        const int rc = realMethods(f).xRead(f->real, buffer, amount, offset);
        cutAfter(c, Call::Read);
        return rc;
    }
    if (fault == Fault::ShortRead) {
        // A request of 5 bytes reads 2 and zeroes 3. A request of 1 byte reads nothing and zeroes
        // the one byte.
        const int half = amount / 2;
        if (half > 0) {
            realMethods(f).xRead(f->real, buffer, half, offset);
        }
        memset(static_cast<char*>(buffer) + half, 0, static_cast<size_t>(amount - half));
    }
    return resultOf(fault);
}

int faultWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    FaultFile* f = asFault(file);
    Controls& c = controls();
    // Has to come before the lock is taken: runHook takes the same mutex, which is not recursive,
    // and the hook itself may add or clear faults.
    runHook(c, Call::Write, f, 0);
    std::lock_guard<std::mutex> lock(c.mutex);
    Fault fault = Fault::ReadError;
    if (faultFor(c, Call::Write, f->name, fault)) {
        return resultOf(fault);
    }
    TrackedFile* tracked = f->tracked ? &trackedFile(c, f) : nullptr;
    if (tracked != nullptr) {
        // Must come before the real write, while the file still holds the content to be saved.
        saveBeforeImages(*tracked, f->real, offset, offset + amount);
    }
    const int rc = realMethods(f).xWrite(f->real, data, amount, offset);
    if (tracked != nullptr) {
        // The tracked size has to follow the real one even after a failed write, because cutFile
        // leaves a file alone when the two differ.
        tracked->size = rc == SQLITE_OK ? std::max(tracked->size, offset + amount)
                                        : realSize(f->real, tracked->size);
    }
    if (rc == SQLITE_OK && cutDue(c, Call::Write, true)) {
        cutPower(c, c.cut.seed, c.cut.torn);
    }
    return rc;
}

int faultTruncate(sqlite3_file* file, sqlite3_int64 size) {
    FaultFile* f = asFault(file);
    Controls& c = controls();
    runHook(c, Call::Truncate, f, 0);
    std::lock_guard<std::mutex> lock(c.mutex);
    Fault fault = Fault::ReadError;
    if (faultFor(c, Call::Truncate, f->name, fault)) {
        return resultOf(fault);
    }
    TrackedFile* tracked = f->tracked ? &trackedFile(c, f) : nullptr;
    // Only a truncation that shrinks the file cuts sectors away. Going from 12288 to 5000 bytes
    // with sectors of 4096 saves sectors 1 and 2, the first of them because it is cut in the
    // middle.
    if (tracked != nullptr && size < tracked->size) {
        saveBeforeImages(*tracked, f->real, size, tracked->size);
    }
    const int rc = realMethods(f).xTruncate(f->real, size);
    if (tracked != nullptr) {
        tracked->size = rc == SQLITE_OK ? size : realSize(f->real, tracked->size);
    }
    if (cutDue(c, Call::Truncate, true)) {
        cutPower(c, c.cut.seed, c.cut.torn);
    }
    return rc;
}

int faultSync(sqlite3_file* file, int flags) {
    FaultFile* f = asFault(file);
    Controls& c = controls();
    runHook(c, Call::Sync, f, 0);
    std::lock_guard<std::mutex> lock(c.mutex);
    Fault fault = Fault::ReadError;
    if (faultFor(c, Call::Sync, f->name, fault)) {
        return resultOf(fault);
    }
    // Asked while the before-images are still there, so that the writes this sync was meant to
    // secure can be lost.
    if (cutDue(c, Call::Sync, false)) {
        cutPower(c, c.cut.seed, c.cut.torn);
    }
    // With real syncs off the call counts as successful, and the bookkeeping below treats the
    // content as durable all the same.
    const int rc = c.realSyncs ? realMethods(f).xSync(f->real, flags) : SQLITE_OK;
    if (rc == SQLITE_OK && f->tracked) {
        TrackedFile& tracked = trackedFile(c, f);
        tracked.syncedSize = tracked.size;
        tracked.beforeImages.clear();
    }
    // This second question comes after the images are cleared: a cut here keeps everything the
    // sync covered in this file.
    if (cutDue(c, Call::Sync, true)) {
        cutPower(c, c.cut.seed, c.cut.torn);
    }
    return rc;
}

int faultFileSize(sqlite3_file* file, sqlite3_int64* size) {
    FaultFile* f = asFault(file);
    return realMethods(f).xFileSize(f->real, size);
}

int faultLock(sqlite3_file* file, int level) {
    FaultFile* f = asFault(file);
    Controls& c = controls();
    runHook(c, Call::Lock, f, level);
    Fault fault = Fault::ReadError;
    bool fired;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        // The mutex is held only for the decision, not across the real xLock.
        fired = faultFor(c, Call::Lock, f->name, fault);
    }
    if (fired) {
        return resultOf(fault);
    }
    const int rc = realMethods(f).xLock(f->real, level);
    cutAfter(c, Call::Lock);
    return rc;
}

// Unlocking, like the other methods that merely forward, is neither counted nor able to fail by a
// rule, and no hook runs for it.
int faultUnlock(sqlite3_file* file, int level) {
    FaultFile* f = asFault(file);
    return realMethods(f).xUnlock(f->real, level);
}

int faultCheckReservedLock(sqlite3_file* file, int* out) {
    FaultFile* f = asFault(file);
    return realMethods(f).xCheckReservedLock(f->real, out);
}

int faultFileControl(sqlite3_file* file, int op, void* arg) {
    FaultFile* f = asFault(file);
    return realMethods(f).xFileControl(f->real, op, arg);
}

int faultSectorSize(sqlite3_file* file) {
    FaultFile* f = asFault(file);
    return realMethods(f).xSectorSize(f->real);
}

int faultDeviceCharacteristics(sqlite3_file* file) {
    FaultFile* f = asFault(file);
    return realMethods(f).xDeviceCharacteristics(f->real);
}

// The shared-memory methods go straight to the real file, so the traffic of the WAL index shows up
// in no counter and triggers no cut.
int faultShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    FaultFile* f = asFault(file);
    return realMethods(f).xShmMap(f->real, region, size, extend, out);
}

int faultShmLock(sqlite3_file* file, int offset, int count, int flags) {
    FaultFile* f = asFault(file);
    return realMethods(f).xShmLock(f->real, offset, count, flags);
}

void faultShmBarrier(sqlite3_file* file) {
    FaultFile* f = asFault(file);
    realMethods(f).xShmBarrier(f->real);
}

int faultShmUnmap(sqlite3_file* file, int deleteFlag) {
    FaultFile* f = asFault(file);
    return realMethods(f).xShmUnmap(f->real, deleteFlag);
}

// Version 2: shared memory for WAL, and no memory-mapped reads that would pass by xRead.
const sqlite3_io_methods kMethods = {
    2,
    faultClose,
    faultRead,
    faultWrite,
    faultTruncate,
    faultSync,
    faultFileSize,
    faultLock,
    faultUnlock,
    faultCheckReservedLock,
    faultFileControl,
    faultSectorSize,
    faultDeviceCharacteristics,
    faultShmMap,
    faultShmLock,
    faultShmBarrier,
    faultShmUnmap,
    nullptr,
    nullptr,
};

// --- VFS methods ---------------------------------------------------------------------------

const int kTrackedKinds =
    SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL;

int faultOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    FaultFile* f = asFault(file);
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kFileHeaderSize);
    f->name = name;
    // A file that SQLite deletes on close is left out along with unnamed ones, since its content
    // is not meant to outlast the handle.
    f->tracked =
        name != nullptr && (flags & kTrackedKinds) != 0 && (flags & SQLITE_OPEN_DELETEONCLOSE) == 0;
    sqlite3_vfs* real = realVfs();
    const int rc = real->xOpen(real, name, f->real, flags, outFlags);
    // SQLite closes a file whose open failed when its methods are set: only when the real
    // file needs closing.
    f->base.pMethods = f->real->pMethods != nullptr ? &kMethods : nullptr;
    if (rc == SQLITE_OK && f->tracked) {
        Controls& c = controls();
        std::lock_guard<std::mutex> lock(c.mutex);
        // Done only after a successful open, because the entry is built by asking the real file
        // for its size and sector size.
        trackOpened(c, f);
    }
    return rc;
}

int faultDelete(sqlite3_vfs*, const char* name, int syncDir) {
    Controls& c = controls();
    // Held across the real deletion, so no tracked write can slip in between the removal of the
    // file and that of its entry.
    std::lock_guard<std::mutex> lock(c.mutex);
    const int rc = c.real->xDelete(c.real, name, syncDir);
    if (rc == SQLITE_OK || rc == SQLITE_IOERR_DELETE_NOENT) {
        // Also when the file was already gone: a file created later under this name must start
        // without the old one's before-images.
        c.files.erase(name);
    }
    return rc;
}

int faultAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    // The real method is given its own VFS object, not this one, because it may read its own
    // fields there. The other forwarding methods do the same.
    return realVfs()->xAccess(realVfs(), name, flags, out);
}

int faultFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return realVfs()->xFullPathname(realVfs(), name, size, out);
}

void* faultDlOpen(sqlite3_vfs*, const char* name) {
    return realVfs()->xDlOpen(realVfs(), name);
}

void faultDlError(sqlite3_vfs*, int size, char* out) {
    realVfs()->xDlError(realVfs(), size, out);
}

void (*faultDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return realVfs()->xDlSym(realVfs(), handle, symbol);
}

void faultDlClose(sqlite3_vfs*, void* handle) {
    realVfs()->xDlClose(realVfs(), handle);
}

int faultRandomness(sqlite3_vfs*, int size, char* out) {
    return realVfs()->xRandomness(realVfs(), size, out);
}

int faultSleep(sqlite3_vfs*, int micros) {
    return realVfs()->xSleep(realVfs(), micros);
}

int faultCurrentTime(sqlite3_vfs*, double* out) {
    return realVfs()->xCurrentTime(realVfs(), out);
}

int faultGetLastError(sqlite3_vfs*, int size, char* out) {
    return realVfs()->xGetLastError(realVfs(), size, out);
}

int faultCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    return realVfs()->xCurrentTimeInt64(realVfs(), out);
}

// Replacements of system calls are handed on, so they take effect in the real VFS, where the file
// operations are made.
int faultSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    return realVfs()->xSetSystemCall(realVfs(), name, call);
}

sqlite3_syscall_ptr faultGetSystemCall(sqlite3_vfs*, const char* name) {
    return realVfs()->xGetSystemCall(realVfs(), name);
}

const char* faultNextSystemCall(sqlite3_vfs*, const char* name) {
    return realVfs()->xNextSystemCall(realVfs(), name);
}

}  // namespace

Call callOf(Fault fault) {
    switch (fault) {
        case Fault::ReadError:
        case Fault::ShortRead:
            return Call::Read;
        case Fault::WriteError:
        case Fault::DiskFull:
            return Call::Write;
        case Fault::SyncError:
            return Call::Sync;
        case Fault::TruncateError:
            return Call::Truncate;
        case Fault::LockError:
            return Call::Lock;
    }
    // Reached only for a value outside the enumerators.
    return Call::Read;
}

int resultOf(Fault fault) {
    switch (fault) {
        case Fault::ReadError:
            return SQLITE_IOERR_READ;
        case Fault::ShortRead:
            return SQLITE_IOERR_SHORT_READ;
        case Fault::WriteError:
            return SQLITE_IOERR_WRITE;
        case Fault::DiskFull:
            return SQLITE_FULL;
        case Fault::SyncError:
            return SQLITE_IOERR_FSYNC;
        case Fault::TruncateError:
            return SQLITE_IOERR_TRUNCATE;
        case Fault::LockError:
            return SQLITE_IOERR_LOCK;
    }
    return SQLITE_IOERR;
}

const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::ReadError:
            return "IOERR_READ";
        case Fault::ShortRead:
            return "IOERR_SHORT_READ";
        case Fault::WriteError:
            return "IOERR_WRITE";
        case Fault::DiskFull:
            return "FULL";
        case Fault::SyncError:
            return "IOERR_FSYNC";
        case Fault::TruncateError:
            return "IOERR_TRUNCATE";
        case Fault::LockError:
            return "IOERR_LOCK";
    }
    return "?";
}

PowerCut randomPowerCut(unsigned seed, long long maxCalls) {
    std::mt19937 random(seed);
    const long long nth =
        std::uniform_int_distribution<long long>(1, std::max(1LL, maxCalls))(random);
    return {CutAt::SyncOrWrite, nth, static_cast<unsigned>(random()), TornWrites::Random};
}

FaultVfs& FaultVfs::install() {
    // The initializer of the static runs once, even with several threads calling, so the VFS is
    // registered once and later calls just return the instance.
    static FaultVfs* instance = [] {
        Controls& c = controls();
        // Has to be looked up before the registration below; afterwards the default would be this
        // VFS, and its methods would call themselves.
        c.real = sqlite3_vfs_find(nullptr);
        sqlite3_vfs& vfs = c.vfs;
        memset(&vfs, 0, sizeof vfs);
        // Methods are filled in up to version 3 of the interface. A lower version of the real VFS
        // is passed on, so that SQLite does not call methods the real one lacks.
        vfs.iVersion = std::min(c.real->iVersion, 3);
        // SQLite allocates this many bytes for each file; both the wrapper's header and the real
        // VFS's own file have to fit.
        vfs.szOsFile = kFileHeaderSize + c.real->szOsFile;
        vfs.mxPathname = c.real->mxPathname;
        vfs.zName = "vorda-fault";
        vfs.xOpen = faultOpen;
        vfs.xDelete = faultDelete;
        vfs.xAccess = faultAccess;
        vfs.xFullPathname = faultFullPathname;
        vfs.xDlOpen = faultDlOpen;
        vfs.xDlError = faultDlError;
        vfs.xDlSym = faultDlSym;
        vfs.xDlClose = faultDlClose;
        vfs.xRandomness = faultRandomness;
        vfs.xSleep = faultSleep;
        vfs.xCurrentTime = faultCurrentTime;
        vfs.xGetLastError = faultGetLastError;
        vfs.xCurrentTimeInt64 = faultCurrentTimeInt64;
        vfs.xSetSystemCall = faultSetSystemCall;
        vfs.xGetSystemCall = faultGetSystemCall;
        vfs.xNextSystemCall = faultNextSystemCall;
        // SQLite keeps the pointer to this struct, which therefore has to live as long as the
        // process; it does, as part of the never-destroyed Controls.
        sqlite3_vfs_register(&vfs, 1);
        return new FaultVfs;
    }();
    return *instance;
}

long long FaultVfs::calls(Call kind) const {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.counters[static_cast<int>(kind)];
}

void FaultVfs::resetCounters() {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::fill(c.counters, c.counters + kCallKinds, 0);
}

void FaultVfs::addFault(const FaultRule& rule) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    // The rule's count starts at 0, so the calls made before this moment do not bring it closer to
    // firing.
    c.rules.push_back({rule, 0});
}

void FaultVfs::clearFaults() {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.rules.clear();
}

std::vector<InjectedFault> FaultVfs::injectedFaults() const {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Returns a copy made under the mutex, so the caller can walk through it while other threads'
    // calls add to the record.
    return c.injected;
}

void FaultVfs::armPowerCut(const PowerCut& cut) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.cutArmed = true;
    c.cut = cut;
    // Counting starts again with each arming, so nthCall 1 means the next call that matters,
    // whatever happened under an earlier cut.
    c.cutSeen = 0;
    c.cutAfterAnyCall = cut.at == CutAt::AnyCall;
}

void FaultVfs::disarmPowerCut() {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.cutArmed = false;
    c.cutAfterAnyCall = false;
}

void FaultVfs::cutPowerNow(unsigned seed, TornWrites torn) {
    Controls& c = controls();
    // Locked without a guard because cutPower never returns: the process ends with the mutex held.
    c.mutex.lock();
    cutPower(c, seed, torn);
}

void FaultVfs::setCallHook(const std::string& fileSuffix, CallHook hook) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.hook = std::make_shared<const HookEntry>(HookEntry{fileSuffix, std::move(hook)});
    c.hooked = true;
}

void FaultVfs::clearCallHook() {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.hook.reset();
    c.hooked = false;
}

void FaultVfs::markAllDurable() {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Dropping the entries is enough: the next write, truncation, sync or open of a file builds a
    // new one that takes its current size as synced and has no before-images.
    c.files.clear();
}

void FaultVfs::setRealSyncs(bool on) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.realSyncs = on;
}

void FaultVfs::reset() {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::fill(c.counters, c.counters + kCallKinds, 0);
    c.rules.clear();
    c.injected.clear();
    c.cutArmed = false;
    // The description of the last cut stays in c.cut but has no effect while cutArmed is false,
    // and arming replaces it.
    c.cutSeen = 0;
    c.cutAfterAnyCall = false;
    c.hook.reset();
    c.hooked = false;
    c.realSyncs = true;
    // Handles may stay open across a reset; trackedFile rebuilds their entries when they next
    // write, truncate or sync.
    c.files.clear();
}

}  // namespace vorda_test
