#ifndef VORDA_FACTORY_H
#define VORDA_FACTORY_H

/// @file
/// Factory, the entry point.

#include <boost/shared_ptr.hpp>

#include "vorda/db_intf.h"
#include "vorda/export.h"

namespace zo {
namespace vorda {

/// The entry point: creates database objects. Stateless.
class VORDA_EXPORT Factory {
  public:
    Factory();
    ~Factory();

    /// A new, closed database object with its own engine wrapper.
    boost::shared_ptr<DBIntf> createDB();
};

}  // namespace vorda
}  // namespace zo

#endif
