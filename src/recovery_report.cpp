// The polling side of the recovery reports (vorda/recovery_report.h): a database object's
// reports are kept by its engine wrapper, which makes them.

#include "vorda/recovery_report.h"

#include "vorda/db_intf_impl.h"
#include "vorda/sqlitedb.h"

namespace zo {
namespace vorda {

bool lastRecoveryReport(const DBIntf& db, RecoveryReport& report) {
    const DBIntfImpl* impl = dynamic_cast<const DBIntfImpl*>(&db);
    return impl != nullptr && impl->engine()->lastRecoveryReport(report);
}

unsigned long long recoveryReportCount(const DBIntf& db) {
    const DBIntfImpl* impl = dynamic_cast<const DBIntfImpl*>(&db);
    return impl != nullptr ? impl->engine()->recoveryReportCount() : 0;
}

}  // namespace vorda
}  // namespace zo
