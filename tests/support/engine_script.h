#ifndef VORDA_TESTS_ENGINE_SCRIPT_H
#define VORDA_TESTS_ENGINE_SCRIPT_H

// Scripted answers of the SQLite engine for tests.
//
// The test executables are linked with -Wl,--wrap for the SQLite functions listed in
// EngineCall, so every call the library's objects make to them lands in this harness first.
// While an EngineScript exists, such a call takes the next scripted answer queued for that
// function (and for the calling thread, when the answer names one) and returns it without
// asking the engine; with no answer left it calls the real engine. Without an EngineScript
// every call goes straight to the engine.
//
// What a scripted answer does besides returning its code:
// - step, reset: nothing.
// - prepare: *ppStmt = null, *pzTail = zSql.
// - open, open_v2: a real in-memory handle is stored in *ppDb (as the engine hands back a
//   handle for a failed open), so that the library can ask it for messages and close it.
// - close: the handle stays open; it is closed for real when the script ends, unless the
//   library closed it for real meanwhile (sqlite3_close_v2, which is never scripted, counts).
// - busyTimeout: nothing is set.

#include <sqlite3.h>

#include <string>
#include <thread>

namespace vorda_test {

enum class EngineCall { step, prepare, close, open, openV2, busyTimeout, reset };

class EngineScript {
  public:
    EngineScript();
    ~EngineScript();
    EngineScript(const EngineScript&) = delete;
    EngineScript& operator=(const EngineScript&) = delete;

    // Queues rc as the answer to the next `times` calls of `call` from any thread.
    EngineScript& answer(EngineCall call, int rc, int times = 1);
    // The same, for calls made on thread `only`.
    EngineScript& answerOn(std::thread::id only, EngineCall call, int rc, int times = 1);
    // The same, for calls of step or prepare whose SQL text contains sqlPart (the statement's
    // text for a step, the text given for a prepare), from any thread. Calls of other texts
    // pass these answers by.
    EngineScript& answerWhere(EngineCall call, const std::string& sqlPart, int rc, int times = 1);
    // Drops every queued answer.
    void clear();

    // Calls of `call` seen while this script exists (scripted and real).
    int calls(EngineCall call) const;
    // Answers still queued for `call`.
    int pending(EngineCall call) const;
};

}  // namespace vorda_test

#endif
