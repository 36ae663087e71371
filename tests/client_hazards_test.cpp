// What clients and other processes do that used to hurt the library: found by the reliability
// scenarios and the API fuzzer, each kept here as the smallest case that shows it.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <string>

#include "client_fixture.h"
#include "vorda/command_impl.h"
#include "vorda/reader.h"
#include "vorda/result.h"
#include "vorda/types.h"

namespace {

using vorda_test::ClientTest;
using zo::vorda::CommandImpl;
using zo::vorda::Reader;

class ClientHazardTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_GE(db_->runCmd("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 'x');"
                              "INSERT INTO t VALUES(2, 'y');"),
                  0);
        command_ = boost::make_shared<CommandImpl>(db_);
    }

    boost::shared_ptr<CommandImpl> command_;
};

TEST_F(ClientHazardTest, NegativeBlobSizeIsRefusedWithoutReadingPastTheBuffer) {
    // One byte right before an inaccessible page: measuring it as the engine measures a blob of
    // negative size (up to two zero bytes) would fault.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    unsigned char* base = static_cast<unsigned char*>(mapped);
    base[page - 1] = 0x5a;
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);

    const unsigned char* lastByte = base + page - 1;
    char shown[32];
    snprintf(shown, sizeof shown, "%p", static_cast<const void*>(lastByte));

    ASSERT_EQ(command_->prepareStatement("INSERT INTO t VALUES(3, ?)"), 0);
    EXPECT_EQ(command_->bind(1, lastByte, -1), 0);
    EXPECT_EQ(
        countEnding("bind",
                    tag(command_.get()) + " failed, 1 " + shown + " -1 INSERT INTO t VALUES(3, ?).",
                    zo::vorda::LOG_WARNING),
        1)
        << logText();
    // The refused bind keeps the statement from running until a reset.
    EXPECT_EQ(command_->executeNonQuery(), zo::vorda::VORDA_ERR_FAILED);
    EXPECT_EQ(rawValue("SELECT count(*) FROM t WHERE a = 3"), "0");
    command_->resetStatement();
    EXPECT_EQ(command_->executeNonQuery(), 1);
    EXPECT_EQ(rawValue("SELECT typeof(b) FROM t WHERE a = 3"), "null");
    munmap(mapped, 2 * page);
}

TEST_F(ClientHazardTest, BindsAfterAReopenLandInThePreparedStatement) {
    ASSERT_EQ(command_->prepareStatement("INSERT INTO t VALUES(?, ?)"), 0);
    ASSERT_EQ(db_->closedb(), 0);
    ASSERT_EQ(db_->opendb(file_, true), 0);

    command_->resetStatement();
    command_->bind(1, 7);
    command_->bind(2, std::string("after reopen"));
    EXPECT_EQ(command_->executeNonQuery(), 1);
    EXPECT_EQ(rawValue("SELECT b FROM t WHERE a = 7"), "after reopen");
    EXPECT_EQ(rawValue("SELECT count(*) FROM t WHERE a IS NULL"), "0");
}

TEST_F(ClientHazardTest, DropUnderAnOpenReaderGivesUpInsteadOfHanging) {
    // The reader stops in the middle of t; nobody will finish it while this thread waits.
    boost::shared_ptr<Reader> reader = command_->executeReader("SELECT a FROM t");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->readRow());
    CommandImpl drop(db_);
    clearSleeps();

    EXPECT_EQ(drop.executeNonQuery("DROP TABLE t"), zo::vorda::VORDA_ERR_LOCKED);
    EXPECT_EQ(sleepsMicros().size(), 40u) << "about a minute of back-off, then the answer";
    EXPECT_EQ(countLines("Locked 40 times, giving up.", zo::vorda::LOG_ALWAYS), 1) << logText();
    EXPECT_EQ(rawValue("SELECT count(*) FROM t"), "2");

    // Once the reader is done with it, the same statement goes through.
    reader.reset();
    command_.reset();
    EXPECT_GE(drop.executeNonQuery("DROP TABLE t"), 0);
    EXPECT_EQ(rawValue("SELECT count(*) FROM sqlite_master WHERE name = 't'"), "0");
}

TEST_F(ClientHazardTest, RebuildKeepsWhatAnotherConnectionCommitsAfterIt) {
    // Another connection (as another process would have) with the file open in WAL mode.
    ASSERT_GE(db_->runCmd("PRAGMA journal_mode = WAL;"), 0);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 10000);
    ASSERT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES(5, 'before');", nullptr, nullptr, nullptr),
              SQLITE_OK);

    ASSERT_EQ(db_->createTables("CREATE TABLE t(a, b);PRAGMA user_version=5;"), 0);
    // The other connection goes on in the rebuilt file, not in one emptied under it.
    EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES(6, 'after');", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);

    boost::shared_ptr<zo::vorda::VordaStmt> select;
    ASSERT_EQ(db_->prepareStatement(select, "SELECT group_concat(b) FROM t"), 0);
    boost::shared_ptr<zo::vorda::VordaSQLiteResult> row;
    ASSERT_EQ(db_->queryStatement(row, select, true), 0);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->columns.at(0).text, "after");
    EXPECT_EQ(rawValue("PRAGMA user_version"), "5");
    EXPECT_EQ(rawValue("PRAGMA integrity_check"), "ok");
}

}  // namespace
