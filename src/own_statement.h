#ifndef VORDA_SRC_OWN_STATEMENT_H
#define VORDA_SRC_OWN_STATEMENT_H

#include <boost/shared_ptr.hpp>
#include <typeinfo>

#include "vorda/vorda_stmt.h"
#include "vorda/vorda_stmt_impl.h"

namespace zo {
namespace vorda {

// The statement object behind stmt when it is exactly a VordaStmtImpl, as every statement the
// engine wrapper hands out is: found without the hierarchy walk of a dynamic cast, which would
// otherwise run on every step, reset, bind and read. Null otherwise (an empty pointer, or a
// statement the library did not make).
inline VordaStmtImpl* ownStmtImpl(const boost::shared_ptr<VordaStmt>& stmt) {
    VordaStmt* object = stmt.get();
    return object != nullptr && typeid(*object) == typeid(VordaStmtImpl)
               ? static_cast<VordaStmtImpl*>(object)
               : nullptr;
}

}  // namespace vorda
}  // namespace zo

#endif
