#include "sql_text.h"

namespace zo {
namespace vorda {

namespace {

std::string _quoted(const std::string& text, char quote) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += quote;
    for (char c : text) {
        quoted += c;
        if (c == quote) {
            quoted += quote;
        }
    }
    quoted += quote;
    return quoted;
}

}  // namespace

std::string quotedIdentifier(const std::string& name) {
    return _quoted(name, '"');
}

std::string quotedLiteral(const std::string& text) {
    return _quoted(text, '\'');
}

}  // namespace vorda
}  // namespace zo
