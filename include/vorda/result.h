#ifndef VORDA_RESULT_H
#define VORDA_RESULT_H

/// @file
/// The cells and rows of query results.

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

namespace zo {
namespace vorda {

/// Kind of one result cell.
enum resultType_t {
    RESULT_INTEGER = 0,  ///< value holds the integer, text its decimal rendering
    RESULT_TEXT = 1,     ///< REAL, TEXT and BLOB cells: text up to the first zero byte, value 0
    RESULT_NULL = 2      ///< empty text, value 0
};

/// One cell of a result row.
struct VordaResult {
    resultType_t type;  ///< the kind of the cell, which tells what text and value hold
    std::string text;   ///< the cell's text (see resultType_t)
    long long value;    ///< the cell's integer (see resultType_t)
};

/// The cells of a row as a reader holds them, in column order. Rows of up to kRowCellsInPlace
/// columns are held in the reader itself: a reader made for a single lookup then allocates no
/// array of cells.
///@{
const size_t kRowCellsInPlace = 8;
typedef boost::container::small_vector<VordaResult, kRowCellsInPlace> RowCells;
///@}

/// One result row, filled once and never changed afterwards. When two columns share a name,
/// columnsByName holds the later one while columns keeps both.
struct VordaSQLiteResult {
    std::map<std::string, VordaResult> columnsByName;  ///< the cells by column name
    std::deque<VordaResult> columns;                   ///< the cells in column order
};

}  // namespace vorda
}  // namespace zo

#endif
