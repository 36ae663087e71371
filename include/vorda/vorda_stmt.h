#ifndef VORDA_VORDA_STMT_H
#define VORDA_VORDA_STMT_H

/// @file
/// VordaStmt, the interface of a prepared statement of the engine wrapper.

#include <string>

#include "vorda/export.h"

namespace zo {
namespace vorda {

/// One prepared statement of the engine wrapper: its SQL text, fixed for the object's life, and
/// the engine's compiled form, which can be thrown away and compiled again from the text. Only
/// SQLiteDB::prepareStatement creates statements; clients hold them through commands and readers.
class VORDA_EXPORT VordaStmt {
  public:
    VordaStmt();
    virtual ~VordaStmt();

    /// Resets the statement and clears its bindings. Always 0; failures are only logged.
    virtual int reset() = 0;
    /// Finalises the compiled statement; the object keeps its text and can be prepared again.
    virtual int finalize() = 0;
    /// A copy of the SQL text.
    virtual std::string getSQL() const = 0;
    /// Binds: 0 on success, and also when the statement is not valid (nothing bound);
    /// VORDA_ERR_FAILED when the engine refuses (logged). Indices start at 1.
    ///@{
    virtual int bindNull(int index) = 0;
    virtual int bind(int index, const std::string& value) = 0;
    virtual int bind(int index, int value) = 0;
    virtual int bind(int index, long long value) = 0;
    virtual int bind(int index, const void* data, int size) = 0;
    ///@}
};

}  // namespace vorda
}  // namespace zo

#endif
