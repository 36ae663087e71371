#include "vorda/version.h"

namespace zo {
namespace vorda {

const char* libraryVersion() {
    return VORDA_VERSION_STRING;
}

}  // namespace vorda
}  // namespace zo
