#ifndef VORDA_SRC_HANDLE_SQL_H
#define VORDA_SRC_HANDLE_SQL_H

// SQL on a raw engine handle: the library's own questions and work under the engine wrapper's
// mutex (the rebuilds, the hold of a file, the salvage of kept rows, the integrity check). None
// of it retries while busy, handles errors or registers a statement: results are the engine's
// result codes, for the caller to decide on. The caller holds the engine wrapper's mutex, or owns
// the handle alone (a private database of its own): a requirement in words only, since these are
// handed handles, not the wrapper.

#include <sqlite3.h>

#include <string>

namespace zo {
namespace vorda {

// One hour: the engine waits this long inside every call before it answers busy. Set on every
// handle the library opens, and put back after a wait of the library's own.
const int kBusyTimeoutMs = 3600000;

// A statement of a raw handle, finalised at the end of its scope.
class ScopedStatement {
  public:
    ScopedStatement() : stmt_(nullptr) {}
    ~ScopedStatement() { sqlite3_finalize(stmt_); }
    ScopedStatement(const ScopedStatement&) = delete;
    ScopedStatement& operator=(const ScopedStatement&) = delete;

    // Finalises the statement held, if any, and prepares sql in its place (null on failure).
    int prepare(sqlite3* handle, const std::string& sql) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt_, nullptr);
    }
    sqlite3_stmt* get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_;
};

// Runs every statement of sql; the engine's code of the first that failed.
int execSql(sqlite3* handle, const std::string& sql);

// The first column of the first row of sql, with text bound to its first parameter when given:
// as text into cell ("" without a row or for NULL), or as an integer into value (0 without a
// row; found, when given, tells whether there was a row with a value that is not NULL).
int firstCell(sqlite3* handle, const std::string& sql, const std::string* text, std::string& cell);
int firstInteger(sqlite3* handle, const std::string& sql, const std::string* text, long long& value,
                 bool* found = nullptr);

// The query whose one cell counts the tables of a name in the schema table of schema ("main",
// "temp" or an attached database; "" for the one the engine finds unqualified, main's), or with
// viewsToo the tables and views: name is the SQL that stands for the name, a parameter ("?1") or
// a literal. Names are matched as the engine matches them, without regard to ASCII case.
std::string listingQuery(const std::string& schema, bool viewsToo, const std::string& name);

// Whether the schema table of schema lists a table of this name, or with viewsToo a table or a
// view (see listingQuery). listed is false unless the engine answered that it does.
int tableListed(sqlite3* handle, const std::string& schema, const std::string& name, bool viewsToo,
                bool& listed);

// The library's code for an engine result, as the error handling maps it, without its actions:
// 0 for SQLITE_OK, SQLITE_ROW and SQLITE_DONE.
int libraryCode(int rc);
// The library's code for an engine result that is a failure: libraryCode, and VORDA_ERR_FAILED
// where that would say success.
int failureCode(int rc);

// Whether rc, an answer of the engine reading a file, is its verdict on the file's content
// (damaged, or no database at all), as opposed to a failure of the reading itself (an I/O
// error, no memory, a lock), which says nothing of what the file holds.
bool isDamageVerdict(int rc);

}  // namespace vorda
}  // namespace zo

#endif
