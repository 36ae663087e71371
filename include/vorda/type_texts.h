#ifndef VORDA_TYPE_TEXTS_H
#define VORDA_TYPE_TEXTS_H

/// @file
/// Texts of the values of vorda/types.h, for a client's own log lines and messages.

#include "vorda/export.h"

namespace zo {
namespace vorda {

/// The name of a result: "OK" for 0 and every count (any non-negative value); the enumerator's
/// name for a VORDA_ERR_* code ("VORDA_ERR_CORRUPT"); the error's name for the negated POSIX
/// error numbers the library returns ("-EAGAIN", "-EEXIST", "-EINVAL", and "-EDEADLK" and
/// "-EPERM" from a mutex guard); "UNKNOWN" for every other value. A static string; never fails.
VORDA_EXPORT const char* resultText(int result);

/// The name of a dbState_t value, "OPEN" to "OPEN_FAILED" as the enumerators are spelt;
/// "UNKNOWN" for every other value. A static string; never fails.
VORDA_EXPORT const char* stateText(int state);

}  // namespace vorda
}  // namespace zo

#endif
