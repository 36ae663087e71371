#include "db_state.h"

#include "vorda/type_texts.h"
#include "vorda/types.h"

namespace zo {
namespace vorda {

const char* dbStateName(int state) {
    return state >= OPEN && state <= CLOSED_FOR_REPAIR ? stateText(state) : "UNKNOWN";
}

}  // namespace vorda
}  // namespace zo
