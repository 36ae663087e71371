#ifndef VORDA_SRC_LOG_H
#define VORDA_SRC_LOG_H

// The one logging facility of the library. A log site builds its level record, asks the
// platform's level check, and only when that says yes evaluates its arguments, formats the
// line and writes it: a disabled site costs one call and no formatting or system call.

#include "vek_debug.h"

namespace zo {
namespace vorda {

enum logLevel_t {
    LOG_ALWAYS = 1,      // a file removed or rebuilt, an invariant broken, a budget exhausted
    LOG_FAILURE = 1000,  // an operation failed
    LOG_WARNING = 3000,  // a warning or recoverable condition (every retry)
    LOG_TRACE = 4000     // call trace
};

enum logModule_t { LOG_MODULE_GUARD = 1, LOG_MODULE_VORDA = 6 };

// The calling thread's kernel thread id (gettid), for "[%d %p]" in log lines.
int threadId();

}  // namespace vorda
}  // namespace zo

#ifdef __FILE_NAME__
#define VORDA_SOURCE_NAME __FILE_NAME__
#else
#define VORDA_SOURCE_NAME __FILE__
#endif

// A line of module mod at level lvl, without the standard prefix. The arguments are evaluated
// only once the level check said yes; since an argument may write a line of its own (SQL cut for
// the log traces the whole text), the check is made again after they are evaluated, so that the
// debug library sees this line's level right before its output.
#define VORDA_LOG_RAW_MODULE(mod, lvl, fmt, ...)                                                \
    do {                                                                                        \
        vekDebugLevelRecord_t vordaRecord_ = {((uint32_t)(mod) << 16) | (uint32_t)(lvl), 0, 0}; \
        if (vekDebugCheckLevelGetFrameAndChunk(&vordaRecord_)) {                                \
            [&vordaRecord_](auto&&... vordaArgs_) {                                             \
                if (vekDebugCheckLevelGetFrameAndChunk(&vordaRecord_)) {                        \
                    vekDebugOutput0(fmt, vordaArgs_...);                                        \
                }                                                                               \
            }(__VA_ARGS__);                                                                     \
        }                                                                                       \
    } while (0)

// A line with the standard prefix "<source file>:<line>:<function>(): ", naming function fn.
#define VORDA_LOG_FN_MODULE(mod, lvl, fn, fmt, ...)                                     \
    VORDA_LOG_RAW_MODULE(mod, lvl, "%s:%d:%s(): " fmt, VORDA_SOURCE_NAME, __LINE__, fn, \
                         ##__VA_ARGS__)

// The library's usual forms (module 6): prefixed with the enclosing function's name, prefixed
// with a given function name, and without prefix.
#define VLOG(lvl, fmt, ...) \
    VORDA_LOG_FN_MODULE(::zo::vorda::LOG_MODULE_VORDA, lvl, __func__, fmt, ##__VA_ARGS__)
#define VLOG_FN(lvl, fn, fmt, ...) \
    VORDA_LOG_FN_MODULE(::zo::vorda::LOG_MODULE_VORDA, lvl, fn, fmt, ##__VA_ARGS__)
#define VLOG_RAW(lvl, fmt, ...) \
    VORDA_LOG_RAW_MODULE(::zo::vorda::LOG_MODULE_VORDA, lvl, fmt, ##__VA_ARGS__)

#endif
