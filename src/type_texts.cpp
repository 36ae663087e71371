/*
 * Maps numeric results and states to fixed names. The two functions keep no state and return
 * string literals, so a caller never frees the text and may keep the pointer.
 */
#include "vorda/type_texts.h"

#include <errno.h>

#include "vorda/types.h"

namespace zo {
namespace vorda {

const char* resultText(int result) {
    // Zero and positive results all count as success, so 3 gives "OK" just as 0 does, and the
    // switch sees negative values only.
    if (result >= 0) {
        return "OK";
    }
    switch (result) {
        case VORDA_ERR_WRONG_VERSION:
            return "VORDA_ERR_WRONG_VERSION";
        case VORDA_ERR_SCHEMA:
            return "VORDA_ERR_SCHEMA";
        case VORDA_ERR_NOT_OPEN:
            return "VORDA_ERR_NOT_OPEN";
        case VORDA_ERR_LOCKED:
            return "VORDA_ERR_LOCKED";
        case VORDA_ERR_MISUSE:
            return "VORDA_ERR_MISUSE";
        case VORDA_ERR_FULL:
            return "VORDA_ERR_FULL";
        case VORDA_ERR_CORRUPT:
            return "VORDA_ERR_CORRUPT";
        case VORDA_ERR_FAILED:
            return "VORDA_ERR_FAILED";
        // The errno constants are positive, hence the negated labels; a result passed as plain
        // EAGAIN would already have been answered "OK" above.
        case -EAGAIN:
            return "-EAGAIN";
        case -EEXIST:
            return "-EEXIST";
        case -EINVAL:
            return "-EINVAL";
        case -EDEADLK:
            return "-EDEADLK";
        case -EPERM:
            return "-EPERM";
        default:
            return "UNKNOWN";
    }
}

const char* stateText(int state) {
    switch (state) {
        case OPEN:
            return "OPEN";
        case CLOSED:
            return "CLOSED";
        case CLOSED_FOR_OPENDB:
            return "CLOSED_FOR_OPENDB";
        case CLOSED_FOR_REBUILD:
            return "CLOSED_FOR_REBUILD";
        case CLOSED_FOR_REPAIR:
            return "CLOSED_FOR_REPAIR";
        case REOPENING:
            return "REOPENING";
        case OPEN_FAILED:
            return "OPEN_FAILED";
        // The parameter is a plain int, so a number outside the listed states can arrive and still
        // gets a printable text, not null.
        default:
            return "UNKNOWN";
    }
}

}  // namespace vorda
}  // namespace zo
