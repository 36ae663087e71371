#ifndef VORDA_SRC_ENGINE_VERDICT_H
#define VORDA_SRC_ENGINE_VERDICT_H

// What the engine says of a whole file when it is asked to check it: the integrity check at a
// master's open, and the question asked again under the hold of a rebuild. Rows that break a
// NOT NULL or CHECK constraint (written with the checks off, or under older definitions) are no
// damage: only a damaged page or a damaged structure of the file is.

#include <sqlite3.h>

#include <string>

namespace zo {
namespace vorda {

// The engine's verdict: sound, damaged (a damaged page or structure), or unknown when the check
// could not run (an I/O error, no memory, a lock: rc).
struct Verdict {
    enum Kind { sound, damaged, unknown } kind;
    int rc;
    std::string what;         // the first damage the engine reports
    std::string constraints;  // the first constraint it reports violated
};

// Asks the engine to check the file of handle through pragma ("integrity_check" or
// "quick_check"), which reads all of it. The caller holds the engine wrapper's mutex (in words
// only: the check is handed a handle, not the wrapper).
Verdict askEngine(sqlite3* handle, const char* pragma);

}  // namespace vorda
}  // namespace zo

#endif
