#include "report_delivery.h"

#include <exception>
#include <utility>
#include <vector>

#include "log.h"

namespace zo {
namespace vorda {

namespace {

struct Queued {
    RecoveryListener listener;
    RecoveryReport report;
};

// How many DeliveryScopes the thread has open (it is inside the library while this is above 0),
// and whether reports wait for the outermost to close. Initial-exec: every public operation
// counts here, and the library is linked, not loaded late.
__thread int tOpenScopes __attribute__((tls_model("initial-exec"))) = 0;
__thread bool tReportsQueued __attribute__((tls_model("initial-exec"))) = false;

std::vector<Queued>& _queued() {
    static thread_local std::vector<Queued> queued;
    return queued;
}

void _deliverQueued() {
    std::vector<Queued> due;
    due.swap(_queued());
    tReportsQueued = false;
    for (const Queued& queued : due) {
        try {
            queued.listener(queued.report);
        } catch (const std::exception& e) {
            VLOG_FN(LOG_FAILURE, "deliver", "recovery listener of %s threw: %s; ignored.",
                    queued.report.path.c_str(), e.what());
        } catch (...) {
            VLOG_FN(LOG_FAILURE, "deliver", "recovery listener of %s threw; ignored.",
                    queued.report.path.c_str());
        }
    }
}

}  // namespace

DeliveryScope::DeliveryScope() {
    ++tOpenScopes;
}

DeliveryScope::~DeliveryScope() {
    if (--tOpenScopes == 0 && tReportsQueued) {
        _deliverQueued();
    }
}

void queueReport(const RecoveryListener& listener, const RecoveryReport& report) {
    // Made under a mutex, so never delivered from here: by the scope that closes next.
    _queued().push_back(Queued{listener, report});
    tReportsQueued = true;
}

}  // namespace vorda
}  // namespace zo
