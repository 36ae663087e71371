/*
 * Sends the wrapped SQLite calls through one process-wide script: a wrapper asks scripted() for an
 * answer, then returns that code or forwards to the matching __real_ function. EngineScript
 * objects carry no data of their own; their methods work on the single ScriptState under its
 * mutex, so two scripts alive at once would share queues and counts. Constructing a script turns
 * counting and answering on, destroying it turns both off. A handle whose close was answered by
 * the script stays in the shared state until it is closed for real, at the latest by the
 * destructor.
 */
#include "engine_script.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

extern "C" {
// The linker's --wrap option binds each __real_ name to the engine's own function. C linkage
// carries no parameter types, so a signature that differs from SQLite's would still link.
int __real_sqlite3_step(sqlite3_stmt* stmt);
int __real_sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt,
                              const char** tail);
int __real_sqlite3_close(sqlite3* db);
int __real_sqlite3_close_v2(sqlite3* db);
int __real_sqlite3_open(const char* path, sqlite3** db);
int __real_sqlite3_open_v2(const char* path, sqlite3** db, int flags, const char* vfs);
int __real_sqlite3_busy_timeout(sqlite3* db, int ms);
int __real_sqlite3_reset(sqlite3_stmt* stmt);
}

namespace vorda_test {
namespace {

// One entry answers one call: queueing with times = 3 pushes three equal entries. thread is read
// only when anyThread is false.
struct Answer {
    int rc;
    bool anyThread;
    std::thread::id thread;
    std::string sqlPart;  // empty: any text
};

struct ScriptState {
    std::mutex mutex;
    bool active = false;
    std::map<EngineCall, std::deque<Answer> > answers;
    std::map<EngineCall, int> calls;
    std::set<sqlite3*> heldOpen;  // handles whose close was scripted
};

// A function-local static is built on first use, so a wrapped call made during another file's
// static initialisation already finds it.
ScriptState& state() {
    static ScriptState s;
    return s;
}

// Counts the call and takes its scripted answer, if any (sql: the text of the call, or null).
// True when rc was set.
bool scripted(EngineCall call, int& rc, const char* sql = nullptr) {
    ScriptState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.active) {
        return false;
    }
    // Counted before the search, so calls that go on to the real engine are included.
    ++s.calls[call];
    std::deque<Answer>& queue = s.answers[call];
    const std::thread::id me = std::this_thread::get_id();
    // The first entry that fits is taken and those before it keep their place. With prepare
    // answers for "INSERT" and then for any text queued, a prepare of "SELECT 1" takes the second
    // and leaves the first pending.
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        const bool textMatches =
            it->sqlPart.empty() || (sql != nullptr && std::strstr(sql, it->sqlPart.c_str()));
        if ((it->anyThread || it->thread == me) && textMatches) {
            rc = it->rc;
            queue.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace

// Queues and counts start empty, so nthing queued or counted under an earlier script carries over.
EngineScript::EngineScript() {
    ScriptState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.active = true;
    s.answers.clear();
    s.calls.clear();
}

EngineScript::~EngineScript() {
    std::set<sqlite3*> held;
    {
        ScriptState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.active = false;
        s.answers.clear();
        // The handles are moved out under the lock and closed after it is released, so engine
        // calls on other threads need not wait for the closes.
        held.swap(s.heldOpen);
    }
    for (sqlite3* db : held) {
        __real_sqlite3_close(db);
    }
}

EngineScript& EngineScript::answer(EngineCall call, int rc, int times) {
    ScriptState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int i = 0; i < times; ++i) {
        s.answers[call].push_back(Answer{rc, true, std::thread::id(), std::string()});
    }
    return *this;
}

EngineScript& EngineScript::answerOn(std::thread::id only, EngineCall call, int rc, int times) {
    ScriptState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int i = 0; i < times; ++i) {
        s.answers[call].push_back(Answer{rc, false, only, std::string()});
    }
    return *this;
}

EngineScript& EngineScript::answerWhere(EngineCall call, const std::string& sqlPart, int rc,
                                        int times) {
    ScriptState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int i = 0; i < times; ++i) {
        s.answers[call].push_back(Answer{rc, true, std::thread::id(), sqlPart});
    }
    return *this;
}

void EngineScript::clear() {
    ScriptState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.answers.clear();
}

int EngineScript::calls(EngineCall call) const {
    ScriptState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Indexing the map adds a zero for a function not called yet, so the answer is 0 rather than
    // an error.
    return s.calls[call];
}

int EngineScript::pending(EngineCall call) const {
    ScriptState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.answers[call].size());
}

}  // namespace vorda_test

using vorda_test::EngineCall;
using vorda_test::scripted;

extern "C" {

int __wrap_sqlite3_step(sqlite3_stmt* stmt) {
    int rc;
    return scripted(EngineCall::step, rc, sqlite3_sql(stmt)) ? rc : __real_sqlite3_step(stmt);
}

int __wrap_sqlite3_reset(sqlite3_stmt* stmt) {
    int rc;
    return scripted(EngineCall::reset, rc) ? rc : __real_sqlite3_reset(stmt);
}

int __wrap_sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt,
                              const char** tail) {
    int rc;
    // With a length given, sql need not be terminated, but the search in scripted() needs a
    // terminator. The copy stops at the length or at an earlier null: 8 bytes of "SELECT 1; SELECT
    // 2" give "SELECT 1".
    const std::string text =
        sql != nullptr ? (bytes < 0 ? std::string(sql)
                                    : std::string(sql, strnlen(sql, static_cast<size_t>(bytes))))
                       : std::string();
    if (!scripted(EngineCall::prepare, rc, text.c_str())) {
        return __real_sqlite3_prepare_v2(db, sql, bytes, stmt, tail);
    }
    *stmt = nullptr;
    if (tail != nullptr) {
        *tail = sql;
    }
    return rc;
}

int __wrap_sqlite3_close(sqlite3* db) {
    int rc;
    if (scripted(EngineCall::close, rc)) {
        vorda_test::ScriptState& s = vorda_test::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.heldOpen.insert(db);
        return rc;
    }
    {
        vorda_test::ScriptState& s = vorda_test::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Forgotten before the real close: otherwise the script's destructor would close the freed
        // handle again, or a new handle that got the same address.
        s.heldOpen.erase(db);
    }
    return __real_sqlite3_close(db);
}

// Never scripted; a handle whose scripted close kept it open is closed for real here.
int __wrap_sqlite3_close_v2(sqlite3* db) {
    {
        vorda_test::ScriptState& s = vorda_test::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.heldOpen.erase(db);
    }
    return __real_sqlite3_close_v2(db);
}

int __wrap_sqlite3_open(const char* path, sqlite3** db) {
    int rc;
    if (!scripted(EngineCall::open, rc)) {
        return __real_sqlite3_open(path, db);
    }
    // The caller's path is not touched, so a scripted failure creates no file there.
    __real_sqlite3_open(":memory:", db);
    return rc;
}

int __wrap_sqlite3_open_v2(const char* path, sqlite3** db, int flags, const char* vfs) {
    int rc;
    if (!scripted(EngineCall::openV2, rc)) {
        return __real_sqlite3_open_v2(path, db, flags, vfs);
    }
    __real_sqlite3_open_v2(":memory:", db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    return rc;
}

int __wrap_sqlite3_busy_timeout(sqlite3* db, int ms) {
    int rc;
    return scripted(EngineCall::busyTimeout, rc) ? rc : __real_sqlite3_busy_timeout(db, ms);
}

}  // extern "C"
