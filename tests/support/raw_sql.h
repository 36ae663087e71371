#ifndef VORDA_TESTS_RAW_SQL_H
#define VORDA_TESTS_RAW_SQL_H

// SQL run on a database file behind the library's back, through a handle of the test's own.

#include <string>

namespace vorda_test {

// Runs sql on file (created when missing) through a handle of its own, which waits for no lock
// and is closed afterwards: the engine's result code.
int rawExec(const std::string& file, const std::string& sql);

// The first column of the first row of sql, read on file (which must exist) through a handle of
// its own, as text: "<none>" without a row, "<null>" for NULL, "<error N>" on failure.
std::string rawValue(const std::string& file, const std::string& sql);

// The same as an integer; -1 without a row or on failure.
long long rawScalar(const std::string& file, const std::string& sql);

}  // namespace vorda_test

#endif
