/*
 * Turns a state number into log text with one switch; the parameter is a plain int, so a number
 * outside the enumeration is accepted and reaches default.
 */
#include "db_state.h"

#include "vorda/types.h"

namespace zo {
namespace vorda {

const char* dbStateName(int state) {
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
        default:
            return "UNKNOWN";
    }
}

}  // namespace vorda
}  // namespace zo
