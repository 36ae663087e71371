#ifndef VORDA_SRC_SQL_TEXT_H
#define VORDA_SRC_SQL_TEXT_H

// Pieces of the SQL that the library writes itself: names of tables and indices put into it,
// and the statements around its rebuilds and repairs. Every name the engine accepts works,
// keywords ("group") and names with blanks or quotes among them, and none can change what the
// statement does.

#include <string>

namespace zo {
namespace vorda {

// name as an SQL identifier: in double quotes, a double quote inside it doubled.
std::string quotedIdentifier(const std::string& name);
// name as an SQL identifier written the way a person would: as it is when it is a plain
// identifier (ASCII letters, digits and underscores, not starting with a digit) that the engine
// does not know as a keyword, else quoted as by quotedIdentifier. For the SQL that the schema
// script, the table probes and the drops show callers and the log: plain names read there as
// they always did.
std::string plainOrQuotedIdentifier(const std::string& name);
// text as an SQL string literal: in single quotes, a single quote inside it doubled.
std::string quotedLiteral(const std::string& text);

// The foreign keys off for the length of a rebuild or a repair, which drop and create tables
// whose rows others refer to, and on again after it.
const char* const kForeignKeysOff = "PRAGMA foreign_keys = OFF;";
const char* const kForeignKeysOn = "PRAGMA foreign_keys = ON;";

}  // namespace vorda
}  // namespace zo

#endif
