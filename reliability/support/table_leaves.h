#ifndef VORDA_RELIABILITY_TABLE_LEAVES_H
#define VORDA_RELIABILITY_TABLE_LEAVES_H

// Where the rows of a table lie in its file, read through a handle of the scenario's own: for
// scenarios that damage a leaf page and must know exactly which rows that costs.

#include <string>
#include <vector>

namespace vorda_rel {

// The first column of every row of sql on file, as integers, read in one read transaction
// (empty when the file cannot be read).
std::vector<long long> columnOf(const std::string& file, const std::string& sql);

// A leaf page of a table and the row ids it holds.
struct Leaf {
    int page = 0;
    std::vector<long long> ids;
};

// The leaves of a rowid table in key order, each with its row ids, read in one read
// transaction; empty when the file cannot be read.
std::vector<Leaf> tableLeaves(const std::string& file, const std::string& table);

}  // namespace vorda_rel

#endif
