// Allocation failures inside a connection pass through as std::bad_alloc and leave nothing
// half made behind: the next call works as if the failed one had never happened.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>

#include "client_fixture.h"
#include "vorda/connection_impl.h"
#include "vorda/schema.h"

// While armed with a size, the next allocation through operator new of exactly that many bytes
// in this test program throws std::bad_alloc (once).
namespace {
std::atomic<std::size_t> g_failingSize{0};
}  // namespace

void* operator new(std::size_t size) {
    std::size_t armed = size;
    if (size != 0 && g_failingSize.compare_exchange_strong(armed, 0)) {
        throw std::bad_alloc();
    }
    void* memory = malloc(size != 0 ? size : 1);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* memory) noexcept {
    free(memory);
}
void operator delete[](void* memory) noexcept {
    free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    free(memory);
}

namespace {

using vorda_test::ClientTest;
using zo::vorda::ConnectionImpl;
using zo::vorda::Schema;

class ConnectionAllocationTest : public ClientTest {
  protected:
    void TearDown() override {
        g_failingSize = 0;
        ClientTest::TearDown();
    }
};

TEST_F(ConnectionAllocationTest, CommitWhoseFirstPreparationThrewCommitsOnTheNextCall) {
    ASSERT_GE(engine_->runCmd("CREATE TABLE t(v);"), 0);
    ConnectionImpl connection(engine_, boost::shared_ptr<Schema>());
    ASSERT_GE(connection.startTransaction(), 0);
    ASSERT_EQ(connection.createCommand()->executeNonQuery("INSERT INTO t VALUES(1);"), 1);

    // The commit text handed to the new cached command is the allocation that fails.
    g_failingSize = sizeof("COMMIT TRANSACTION");
    EXPECT_THROW(connection.commitTransaction(), std::bad_alloc);
    ASSERT_EQ(g_failingSize, 0u) << "the failure was not injected";
    EXPECT_EQ(rawValue("SELECT count(*) FROM t"), "0");

    // A command left without its text would run nothing and report success.
    EXPECT_GE(connection.commitTransaction(), 0);
    EXPECT_EQ(rawValue("SELECT count(*) FROM t"), "1");
    EXPECT_LT(connection.commitTransaction(), 0);  // nothing left to commit
}

}  // namespace
