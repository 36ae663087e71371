/*
 * Hands out each database as a new DBIntfImpl, seen only through the DBIntf interface.
 */
#include "vorda/factory.h"

#include "vorda/db_intf_impl.h"

namespace zo {
namespace vorda {

Factory::Factory() {}

Factory::~Factory() {}

boost::shared_ptr<DBIntf> Factory::createDB() {
    return boost::shared_ptr<DBIntf>(new DBIntfImpl());
}

}  // namespace vorda
}  // namespace zo
