#ifndef VORDA_VORDA_STMT_IMPL_H
#define VORDA_VORDA_STMT_IMPL_H

#include <pthread.h>
#include <sqlite3.h>

#include <string>

#include "vorda/export.h"
#include "vorda/vorda_stmt.h"

namespace zo {
namespace vorda {

// The statement object behind every VordaStmt. Every operation but getSQL takes the
// statement's own mutex, which is always taken after the engine wrapper's mutex, never before.
// Destruction finalises a valid engine statement (no log, no lock).
class VORDA_EXPORT VordaStmtImpl : public VordaStmt {
  public:
    explicit VordaStmtImpl(const std::string& sql);
    ~VordaStmtImpl() override;
    VordaStmtImpl(const VordaStmtImpl&) = delete;
    VordaStmtImpl& operator=(const VordaStmtImpl&) = delete;

    int reset() override;
    int finalize() override;
    std::string getSQL() const override;
    int bindNull(int index) override;
    int bind(int index, const std::string& value) override;
    int bind(int index, int value) override;
    int bind(int index, long long value) override;
    int bind(int index, const void* data, int size) override;

    // Installs a freshly prepared engine statement (finalising a valid old one); valid after.
    virtual void stmtSet(sqlite3_stmt* stmt);
    // The engine statement while valid, else null.
    virtual sqlite3_stmt* stmtGet();

    // reset() of a valid statement under a single lock; false, with no line and no change,
    // when the statement is not valid, so that the engine wrapper prepares it again first.
    bool resetIfValid();

  private:
    // REQUIRES mutex_ held and the statement valid. Resets it and clears its bindings; each
    // failure is logged at level 3000 under the name of reset.
    void resetEngineStatement();

    const std::string sql_;
    bool valid_;
    sqlite3_stmt* stmt_;
    pthread_mutex_t mutex_;
};

}  // namespace vorda
}  // namespace zo

#endif
