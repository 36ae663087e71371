#ifndef VORDA_TESTS_FOREIGN_STMT_H
#define VORDA_TESTS_FOREIGN_STMT_H

// A statement object that no engine wrapper made: the wrapper must refuse it, never cast it to
// its own kind. Every call answers 0 and does nothing.

#include <string>

#include "vorda/vorda_stmt.h"

namespace vorda_test {

class ForeignStmt : public zo::vorda::VordaStmt {
  public:
    int reset() override { return 0; }
    int finalize() override { return 0; }
    std::string getSQL() const override { return "SELECT 1"; }
    int bindNull(int) override { return 0; }
    int bind(int, const std::string&) override { return 0; }
    int bind(int, int) override { return 0; }
    int bind(int, long long) override { return 0; }
    int bind(int, const void*, int) override { return 0; }
};

}  // namespace vorda_test

#endif
