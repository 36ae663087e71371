#ifndef VORDA_SRC_REPORT_DELIVERY_H
#define VORDA_SRC_REPORT_DELIVERY_H

// The delivery of recovery reports to their listeners (vorda/recovery_report.h).
//
// A report is made deep inside the library, with the engine wrapper's mutex held, and often a
// command's or a connection's above it. Its listener runs only once the thread is out of the
// library again: every public operation that may reach the engine opens a DeliveryScope before
// it takes any mutex of its own, and when the outermost scope of a thread closes (its
// operation has released every mutex by then) it calls the listeners of the reports queued on
// that thread meanwhile, in the order they were made. A listener may call into the library; the
// reports of those calls are delivered when each of them returns.

#include "vorda/recovery_report.h"

namespace zo {
namespace vorda {

class DeliveryScope {
  public:
    DeliveryScope();
    ~DeliveryScope();
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;
};

// Queues report for listener on the calling thread, to be delivered when its outermost
// DeliveryScope closes. The caller holds a mutex of the library; it never delivers itself.
void queueReport(const RecoveryListener& listener, const RecoveryReport& report);

}  // namespace vorda
}  // namespace zo

#endif
