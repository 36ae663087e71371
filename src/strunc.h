#ifndef VORDA_SRC_STRUNC_H
#define VORDA_SRC_STRUNC_H

#include <string>

namespace zo {
namespace vorda {

// SQL text for a log line: at most 60 characters. A longer text is first written whole at
// level 4000 ("%s.", function "_strunc"), then its first 60 characters are returned.
std::string _strunc(const std::string& text);

}  // namespace vorda
}  // namespace zo

#endif
