#include "engine_verdict.h"

#include <string.h>

#include "handle_sql.h"

namespace zo {
namespace vorda {

namespace {

// Whether a line of the engine's check reports a violated constraint of a row (NOT NULL, CHECK,
// a strict column's type), which the rows of a sound file can hold (written with the checks off,
// or under older definitions), rather than damage to a page or to the file's structure.
bool _reportsAConstraint(const std::string& line) {
    static const char* const kConstraints[] = {"NULL value in ", "CHECK constraint failed in ",
                                               "NUMERIC value in ", "TEXT value in "};
    for (const char* prefix : kConstraints) {
        if (line.compare(0, strlen(prefix), prefix) == 0) {
            return true;
        }
    }
    return line.compare(0, 4, "non-") == 0 && line.compare(0, 10, "non-unique") != 0 &&
           line.find(" value in ") != std::string::npos;
}

}  // namespace

Verdict askEngine(sqlite3* handle, const char* pragma) {
    // Enough lines that damage is not hidden behind many reports of constraints.
    const std::string sql = std::string("PRAGMA ") + pragma + "(1000)";
    Verdict verdict = {Verdict::sound, SQLITE_OK, std::string(), std::string()};
    ScopedStatement stmt;
    int rc = stmt.prepare(handle, sql);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) {
            break;
        }
        const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
        std::string line = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        if (line == "ok") {
            continue;
        }
        // "*** in database main ***" comes before the first report of each database.
        if (line.compare(0, 4, "*** ") == 0 && line.find('\n') != std::string::npos) {
            line.erase(0, line.find('\n') + 1);
        }
        if (_reportsAConstraint(line)) {
            if (verdict.constraints.empty()) {
                verdict.constraints = line;
            }
        } else if (verdict.kind == Verdict::sound) {
            verdict.kind = Verdict::damaged;
            verdict.what = line;
        }
    }
    rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    if (rc != SQLITE_OK) {
        verdict.rc = rc;
        verdict.kind = isDamageVerdict(rc) ? Verdict::damaged : Verdict::unknown;
        verdict.what = sqlite3_errstr(rc);
    }
    return verdict;
}

}  // namespace vorda
}  // namespace zo
