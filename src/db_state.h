#ifndef VORDA_SRC_DB_STATE_H
#define VORDA_SRC_DB_STATE_H

namespace zo {
namespace vorda {

// The name of a dbState_t value for log lines: "OPEN", "CLOSED", "CLOSED_FOR_OPENDB",
// "CLOSED_FOR_REBUILD" or "CLOSED_FOR_REPAIR"; "UNKNOWN" for every other value (REOPENING and
// OPEN_FAILED included). The result is a static string.
const char* dbStateName(int state);

}  // namespace vorda
}  // namespace zo

#endif
