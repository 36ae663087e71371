#include "log.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace zo {
namespace vorda {

int threadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

}  // namespace vorda
}  // namespace zo
