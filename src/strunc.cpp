/*
 * Shortens SQL for log lines, keeping the whole text for the trace.
 */
#include "strunc.h"

#include "log.h"

namespace zo {
namespace vorda {

namespace {
const std::string::size_type kLogSqlLength = 60;
}

std::string _strunc(const std::string& text) {
    // Counted in bytes: 60 pass unchanged, 61 lose the last.
    if (text.size() <= kLogSqlLength) {
        return text;
    }
    VLOG_FN(LOG_TRACE, "_strunc", "%s.", text.c_str());
    return text.substr(0, kLogSqlLength);
}

}  // namespace vorda
}  // namespace zo
