// The database on a small file system of its own (a tmpfs with a size limit, mounted in a
// private mount namespace of a child process): filled through the library until it answers
// VORDA_ERR_FULL. The free-space report must be logged, the file must not be rebuilt and must
// stay sound with every committed row, and once space is freed the same database object must
// write again without being reopened.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"
#include "vek_debug_host.h"
#include "vorda/command.h"
#include "vorda/connection.h"
#include "vorda/db_intf.h"
#include "vorda/factory.h"
#include "vorda/reader.h"

namespace {

using zo::vorda::journalMode_t;

// The child's exit code when it could not mount its file system; the reason is in a file.
const int kCannotMount = 77;
const char* const kFsSize = "size=768k";
const size_t kBallastBytes = 160 * 1024;
const int kPayloadBytes = 3000;
const int kRowsPerTx = 4;
const int kMaxTx = 100000;
// Writes retried against the full disk, as a service that tries again once a second would.
const int kRetries = 50;
// What a line costs the log at the default level (1000): its text and the newline.
long long logBytes(const std::vector<vek_host::CapturedLine>& lines) {
    long long bytes = 0;
    for (const vek_host::CapturedLine& line : lines) {
        bytes += line.level <= 1000 ? static_cast<long long>(line.text.size()) + 1 : 0;
    }
    return bytes;
}

// Puts the child into a mount namespace of its own and mounts a small tmpfs at dir: directly
// as root, else as root of a new user namespace. The reason when that is impossible.
std::string mountSmallTmpfs(const std::string& dir) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return std::string("no mount namespace: ") + strerror(errno);
        }
        char map[64];
        snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        FILE* f = fopen("/proc/self/uid_map", "w");
        bool ok = f != nullptr && fputs(map, f) >= 0;
        ok = f != nullptr && fclose(f) == 0 && ok;
        f = fopen("/proc/self/setgroups", "w");
        if (f != nullptr) {
            fputs("deny", f);
            fclose(f);
        }
        snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        f = fopen("/proc/self/gid_map", "w");
        ok = ok && f != nullptr && fputs(map, f) >= 0;
        ok = f != nullptr && fclose(f) == 0 && ok;
        if (!ok) {
            return "cannot map the user into a user namespace";
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private: ") + strerror(errno);
    }
    if (mount("vorda-full", dir.c_str(), "tmpfs", 0, kFsSize) != 0) {
        return std::string("cannot mount a tmpfs: ") + strerror(errno);
    }
    return std::string();
}

boost::shared_ptr<zo::vorda::Schema> fillSchema() {
    boost::shared_ptr<zo::vorda::Schema> schema = boost::make_shared<zo::vorda::Schema>(1);
    schema->setTable("fill",
                     "CREATE TABLE fill(id INTEGER PRIMARY KEY, tx INTEGER NOT NULL, payload BLOB "
                     "NOT NULL);");
    return schema;
}

// One transaction of kRowsPerTx payload rows: 0, or the first negative code.
int fillTx(zo::vorda::Connection& connection, zo::vorda::Command& insert, long long tx) {
    static const std::vector<unsigned char> payload(kPayloadBytes, 0xa5);
    int rc = connection.startTransaction();
    for (int row = 0; rc >= 0 && row < kRowsPerTx; ++row) {
        insert.resetStatement();
        insert.bind(1, tx);
        insert.bind(2, payload.data(), kPayloadBytes);
        rc = insert.executeNonQuery();
    }
    if (rc >= 0) {
        rc = connection.commitTransaction();
    }
    if (rc < 0) {
        connection.rollbackTransaction();  // may find the engine already rolled back
    }
    return rc < 0 ? rc : 0;
}

long long queryValue(zo::vorda::Connection& connection, const std::string& sql) {
    boost::shared_ptr<zo::vorda::Reader> reader = connection.createCommand()->executeReader(sql);
    if (!reader || !reader->readRow() || reader->isNull(0)) {
        return -1;
    }
    long long value = reader->getInt64(0);
    while (reader->readRow()) {
    }
    return value;
}

std::string firstLine(const boost::shared_ptr<zo::vorda::Connection>& connection,
                      const std::string& sql) {
    boost::shared_ptr<zo::vorda::Reader> reader = connection->createCommand()->executeReader(sql);
    if (!reader || !reader->readRow()) {
        return "<none>";
    }
    std::string text = reader->getString(0);
    while (reader->readRow()) {
    }
    return text;
}

// The scenario inside the child; the number of failed checks.
int fillUntilFull(const std::string& dir, journalMode_t mode) {
    int failures = 0;
    auto check = [&failures](bool ok, const std::string& what) {
        if (!ok) {
            fprintf(stderr, "FAILED: %s\n", what.c_str());
            ++failures;
        }
    };
    const std::string ballast = dir + "/ballast";
    {
        std::vector<char> bytes(kBallastBytes, 'b');
        FILE* out = fopen(ballast.c_str(), "wb");
        check(out != nullptr && fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size(),
              "ballast written");
        if (out != nullptr) {
            fclose(out);
        }
    }
    const std::string file = dir + "/full.db";
    zo::vorda::Factory factory;
    boost::shared_ptr<zo::vorda::DBIntf> db = factory.createDB();
    db->setSchema(fillSchema());
    db->setJournalMode(mode);
    check(db->opendb(file, true) == 0, "opendb");
    boost::shared_ptr<zo::vorda::Connection> connection = db->createConnection();
    boost::shared_ptr<zo::vorda::Command> insert = connection->createCommand();
    insert->prepareStatement("INSERT INTO fill(tx, payload) VALUES(?, ?)");

    vek_host::startCapture(3000);
    vek_host::clearCaptured();
    long long committed = 0;
    int rc = 0;
    for (long long tx = 1; tx <= kMaxTx; ++tx) {
        rc = fillTx(*connection, *insert, tx);
        if (rc != 0) {
            break;
        }
        ++committed;
    }
    check(rc == zo::vorda::VORDA_ERR_FULL,
          "the filling ends with VORDA_ERR_FULL, not " + std::to_string(rc));
    int fullLines = 0;
    int spaceLines = 0;
    int rebuildLines = 0;
    int ownSpaceLines = 0;  // lines about the file system that filled up
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        fullLines += line.text.find("db full") != std::string::npos ? 1 : 0;
        const bool space = line.text.find("_printSpaceInfo") != std::string::npos;
        spaceLines += space ? 1 : 0;
        ownSpaceLines += space && line.text.find(dir) != std::string::npos ? 1 : 0;
        rebuildLines += line.text.find("rebuild") != std::string::npos ? 1 : 0;
    }
    check(fullLines > 0, "the full disk is logged");
    check(spaceLines >= 6, "the free-space report is logged");
    check(rebuildLines == 0, "no rebuild");
    const long long firstBytes = logBytes(vek_host::capturedLines());

    // Retried against the full disk: every retry fails, and the log does not fill up with
    // free-space reports.
    vek_host::clearCaptured();
    int retriesFull = 0;
    for (int retry = 0; retry < kRetries; ++retry) {
        retriesFull +=
            fillTx(*connection, *insert, kMaxTx + 100 + retry) == zo::vorda::VORDA_ERR_FULL;
    }
    check(retriesFull == kRetries, "every retry answers VORDA_ERR_FULL");
    const long long retryBytes = logBytes(vek_host::capturedLines()) / kRetries;
    int retrySpaceLines = 0;
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        retrySpaceLines += line.text.find("_printSpaceInfo") != std::string::npos ? 1 : 0;
    }
    check(retrySpaceLines == 0, "no free-space report within the minute after the last one");

    const long long txFound = queryValue(*connection, "SELECT COUNT(DISTINCT tx) FROM fill");
    const long long rowsFound = queryValue(*connection, "SELECT COUNT(*) FROM fill");
    check(txFound == committed && rowsFound == committed * kRowsPerTx,
          "every committed row is there: " + std::to_string(txFound) + " of " +
              std::to_string(committed) + " tx");
    const std::string integrity = firstLine(connection, "PRAGMA integrity_check");
    check(integrity == "ok", "integrity_check on the full disk: " + integrity);

    // Space comes back: the same objects write again.
    check(unlink(ballast.c_str()) == 0, "ballast removed");
    int after = 0;
    for (long long tx = kMaxTx + 1; tx <= kMaxTx + 5; ++tx) {
        rc = fillTx(*connection, *insert, tx);
        check(rc == 0, "write after freeing space: " + std::to_string(rc));
        after += rc == 0 ? 1 : 0;
    }
    vek_host::stopCapture();
    insert.reset();
    connection.reset();
    db->closedb();

    // And everything is there after close and open.
    boost::shared_ptr<zo::vorda::DBIntf> again = factory.createDB();
    again->setSchema(fillSchema());
    again->setJournalMode(mode);
    check(again->opendb(file, true) == 0, "reopen");
    boost::shared_ptr<zo::vorda::Connection> reopened = again->createConnection();
    const long long txAfter = queryValue(*reopened, "SELECT COUNT(DISTINCT tx) FROM fill");
    check(txAfter == committed + after, "rows kept over close and open");
    check(firstLine(reopened, "PRAGMA integrity_check") == "ok", "integrity after reopen");
    reopened.reset();
    again->closedb();

    printf(
        "full disk %s: %s tmpfs, %lld tx (%lld rows of %d bytes) until VORDA_ERR_FULL, %d "
        "full lines, %d space lines (%d of the full file system), %d rebuilds, %lld of %lld "
        "tx kept, integrity %s, %d tx after freeing space; log at the default level: %lld bytes "
        "for the first full answer, %lld bytes per failed write over %d retries; %d failures\n",
        vorda_rel::journalModeName(mode).c_str(), kFsSize + 5, committed, committed * kRowsPerTx,
        kPayloadBytes, fullLines, spaceLines, ownSpaceLines, rebuildLines, txFound, committed,
        integrity.c_str(), after, firstBytes, retryBytes, kRetries, failures);
    fflush(stdout);
    return failures;
}

class FullDisk : public ::testing::TestWithParam<journalMode_t> {};

TEST_P(FullDisk, FillsUntilFullKeepsTheFileAndWritesAgainWhenSpaceReturns) {
    vorda_rel::TempDir dir("full");
    ASSERT_FALSE(dir.path().empty());
    const std::string mountPoint = dir.file("fs");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0777), 0);

    const std::string reasonFile = dir.file("mount-failure");

    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string reason = mountSmallTmpfs(mountPoint);
        if (!reason.empty()) {
            FILE* out = fopen(reasonFile.c_str(), "w");
            if (out != nullptr) {
                fputs(reason.c_str(), out);
                fclose(out);
            }
            _exit(kCannotMount);
        }
        int failures = fillUntilFull(mountPoint, GetParam());
        umount2(mountPoint.c_str(), MNT_DETACH);
        _exit(failures == 0 ? 0 : 1);
    }
    int status = vorda_rel::waitChild(pid, 100);
    if (status == kCannotMount) {
        const std::string reason = vorda_rel::slurp(reasonFile);
        // Root mounts directly, natively and under the emulator alike, so there a mount that
        // fails is a broken scenario. Without root the mount needs a user namespace, which the
        // machine may not allow: only then is the scenario skipped.
        if (geteuid() == 0) {
            FAIL() << "full disk: failed, running as root but no small file system could be "
                      "mounted: "
                   << reason;
        }
        GTEST_SKIP() << "full disk: skipped, not root and no small file system could be mounted: "
                     << reason;
    }
    EXPECT_EQ(status, 0) << "the full-disk scenario failed (its lines above)";
}

INSTANTIATE_TEST_SUITE_P(JournalModes, FullDisk, ::testing::ValuesIn(vorda_rel::kJournalModes),
                         vorda_rel::ParamName());

}  // namespace
