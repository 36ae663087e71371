/*
 * Turns names and texts into SQL tokens by wrapping them in a quote character; identifiers and
 * literals share one helper and differ only in that character.
 */
#include "sql_text.h"

#include <sqlite3.h>

namespace zo {
namespace vorda {

namespace {

std::string _quoted(const std::string& text, char quote) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += quote;
    for (char c : text) {
        quoted += c;
        // Doubling keeps the quote from ending the token early: a"b becomes "a""b".
        if (c == quote) {
            quoted += quote;
        }
    }
    quoted += quote;
    return quoted;
}

bool _isPlainIdentifier(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_') {
            return false;
        }
    }
    // The engine's check answers nonzero for a keyword, so group passes the character test but
    // still ends up quoted.
    return sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) == 0;
}

}  // namespace

std::string quotedIdentifier(const std::string& name) {
    return _quoted(name, '"');
}

std::string plainOrQuotedIdentifier(const std::string& name) {
    return _isPlainIdentifier(name) ? name : quotedIdentifier(name);
}

std::string quotedLiteral(const std::string& text) {
    return _quoted(text, '\'');
}

}  // namespace vorda
}  // namespace zo
