#ifndef VORDA_TESTS_DB_FIXTURE_H
#define VORDA_TESTS_DB_FIXTURE_H

// Fixture for the tests of the database object: a fresh object from the factory, a small
// service-list schema, files prepared or damaged behind the library's back through raw SQLite
// handles, and reads through the library's own connections.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <string>
#include <vector>

#include "damaged_file.h"
#include "engine_script.h"
#include "log.h"
#include "platform_fixture.h"
#include "raw_sql.h"
#include "vorda/vorda.h"

namespace vorda_test {

class DbTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        file_ = path("services.db");
        db_ = zo::vorda::Factory().createDB();
    }

    void TearDown() override {
        if (db_) {
            db_->closedb();
            db_.reset();
        }
        PlatformTest::TearDown();
    }

    zo::vorda::DBIntfImpl& impl() { return dynamic_cast<zo::vorda::DBIntfImpl&>(*db_); }

    // Two tables and an index, stamped with version.
    static boost::shared_ptr<zo::vorda::Schema> serviceSchema(int version) {
        boost::shared_ptr<zo::vorda::Schema> schema =
            boost::make_shared<zo::vorda::Schema>(version);
        schema->setTable("services",
                         "CREATE TABLE services (id INTEGER PRIMARY KEY, name TEXT, tp INTEGER);");
        schema->setTable("transponders",
                         "CREATE TABLE transponders (id INTEGER PRIMARY KEY, freq INTEGER);");
        schema->setIndex("services_by_name", "CREATE INDEX services_by_name ON services(name);");
        return schema;
    }

    // A file made behind the library's back: the schema's tables without `missing` (and then
    // without indices), a table `keep` with one row, and the user version `version`.
    static void makeFile(const std::string& file, int version, const std::string& missing = "") {
        std::string sql = "CREATE TABLE IF NOT EXISTS keep (x);";
        boost::shared_ptr<zo::vorda::Schema> schema = serviceSchema(version);
        for (const std::string& table : schema->getTables()) {
            if (table != missing) {
                sql += schema->getTableDefinition(table);
            }
        }
        if (missing.empty()) {
            for (const std::string& index : schema->getIndices()) {
                sql += schema->getIndexDefinition(index);
            }
        }
        sql += "INSERT INTO keep VALUES (42);PRAGMA user_version=" + std::to_string(version) + ";";
        ASSERT_EQ(rawExec(file, sql), SQLITE_OK);
    }

    // The first column of the first row of sql, read through a connection of db as text;
    // "<none>" without a row.
    static std::string query(zo::vorda::DBIntf& db, const std::string& sql) {
        boost::shared_ptr<zo::vorda::Connection> connection = db.createConnection();
        boost::shared_ptr<zo::vorda::Command> command = connection->createCommand();
        boost::shared_ptr<zo::vorda::Reader> reader = command->executeReader(sql);
        if (!reader || !reader->readRow()) {
            return "<none>";
        }
        return reader->getString(0);
    }
    std::string query(const std::string& sql) { return query(*db_, sql); }

    // Overwrites the file's header with garbage. A handle that keeps its pages (write-ahead
    // log) would not read the header again: its log is emptied and its log index invalidated,
    // so the next statement of the open handle reads the damaged header.
    static void damageHeader(const std::string& file) {
        ASSERT_TRUE(vorda_test::damageHeader(file));
        if (access((file + "-wal").c_str(), F_OK) == 0) {
            ASSERT_EQ(truncate((file + "-wal").c_str(), 0), 0);
        }
        const int fd = open((file + "-shm").c_str(), O_WRONLY);
        if (fd >= 0) {
            const std::vector<char> zeros(136, '\0');
            EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0),
                      static_cast<ssize_t>(zeros.size()));
            close(fd);
        }
    }

    // How many statements the engine was asked to prepare and to step while action ran.
    static int engineCallsDuring(const std::function<void()>& action) {
        EngineScript script;
        action();
        return script.calls(EngineCall::prepare) + script.calls(EngineCall::step);
    }

    // A new directory `name` in the test's temporary directory, as the mount point of a medium.
    std::string mountPoint(const std::string& name) const {
        const std::string point = path(name);
        mkdir(point.c_str(), 0700);
        return point;
    }

    std::string file_;
    boost::shared_ptr<zo::vorda::DBIntf> db_;
};

}  // namespace vorda_test

#endif
