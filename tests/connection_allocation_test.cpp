// Allocation failures inside a connection pass through as std::bad_alloc and leave nothing
// half made behind: the next call works as if the failed one had never happened.

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "client_fixture.h"
#include "replaced_operator_new.h"
#include "vorda/connection_impl.h"
#include "vorda/schema.h"

namespace {

using vorda_test::ClientTest;
using vorda_test::g_failingAllocationSize;
using zo::vorda::ConnectionImpl;
using zo::vorda::Schema;

class ConnectionAllocationTest : public ClientTest {
  protected:
    void TearDown() override {
        g_failingAllocationSize = 0;
        ClientTest::TearDown();
    }
};

TEST_F(ConnectionAllocationTest, CommitWhoseFirstPreparationThrewCommitsOnTheNextCall) {
    ASSERT_GE(db_->runCmd("CREATE TABLE t(v);"), 0);
    ConnectionImpl connection(db_, boost::shared_ptr<Schema>());
    ASSERT_GE(connection.startTransaction(), 0);
    ASSERT_EQ(connection.createCommand()->executeNonQuery("INSERT INTO t VALUES(1);"), 1);

    // The commit text handed to the new cached command is the allocation that fails.
    g_failingAllocationSize = sizeof("COMMIT TRANSACTION");
    EXPECT_THROW(connection.commitTransaction(), std::bad_alloc);
    ASSERT_EQ(g_failingAllocationSize, 0u) << "the failure was not injected";
    EXPECT_EQ(rawValue("SELECT count(*) FROM t"), "0");

    // A command left without its text would run nothing and report success.
    EXPECT_GE(connection.commitTransaction(), 0);
    EXPECT_EQ(rawValue("SELECT count(*) FROM t"), "1");
    EXPECT_LT(connection.commitTransaction(), 0);  // nothing left to commit
}

}  // namespace
