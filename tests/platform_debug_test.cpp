// The host debug library: threshold and output chosen by the environment, whole lines from
// many writers, and the capture that library tests read log lines from.

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_fixture.h"
#include "vek_debug.h"
#include "vek_debug_host.h"

// Checks the debug library in two ways. Because the library reads its environment at start-up, the
// first group of tests runs this same executable as a child process: startChild builds the
// environment and spawns it, the child writes its lines and exits during static initialization,
// and finishChild collects its standard error and exit status. The second group stays in this
// process and works on the threshold and the captured lines behind vek_host, which outlive a test,
// so the fixture puts them back. Both groups write through logLine.
extern char** environ;

namespace {

// Writes one line of module 6 the way the library does: the check, then the output.
bool logLine(int level, const char* text, int module = 6) {
    // The module sits in the upper 16 bits and the level in the lower 16: module 6 at level 1000
    // gives 6 * 65536 + 1000 = 394216.
    vekDebugLevelRecord_t record = {
        (static_cast<uint32_t>(module) << 16) | static_cast<uint32_t>(level), 0, 0};
    // The check must come first and on the same thread: the output call below is given only the
    // text, so the line's module and level are known from this record alone.
    if (!vekDebugCheckLevelGetFrameAndChunk(&record)) {
        return false;
    }
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    vekDebugOutput0("%s", text);
    return true;
}

// --- Child process -----------------------------------------------------------------------------
// This executable runs itself as a child with VEK_HOST_CHILD set, so that the debug library
// reads a chosen environment at start-up. The child writes its lines and exits before any test
// runs.

const char* const kChildMode = "VEK_HOST_CHILD";
const int kChildThreads = 4;
const int kChildLines = 300;

// The pid, thread and line number identify the writer and its order, and the 180 x characters make
// each line long enough for a torn write to show. The regular expression in
// LinesOfManyProcessesAndThreadsStayWhole must match this format exactly.
std::string childLine(int pid, int thread, int line) {
    return "child " + std::to_string(pid) + " thread " + std::to_string(thread) + " line " +
           std::to_string(line) + " " + std::string(180, 'x');
}

// An unknown mode writes nothing and still returns 0. The caller must have checked that the
// variable is set, since a std::string cannot be built from null.
int runChild() {
    std::string mode = getenv(kChildMode);
    if (mode == "levels") {
        for (int level : {1, 1000, 3000, 4000}) {
            logLine(level, ("child level " + std::to_string(level)).c_str());
        }
    } else if (mode == "threads") {
        std::vector<std::thread> threads;
        for (int t = 0; t < kChildThreads; ++t) {
            // t is captured by value because the loop changes it while the thread is running.
            threads.emplace_back([t] {
                for (int n = 0; n < kChildLines; ++n) {
                    logLine(1, childLine(getpid(), t, n).c_str());
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    return 0;
}

// The initializer runs before main, so a child never reaches the test runner. _exit ends it there
// without running static destructors or exit handlers.
const bool g_childRan = [] {
    if (getenv(kChildMode) != nullptr) {
        _exit(runChild());
    }
    return false;
}();

// Each Child needs exactly one finishChild, which closes the descriptor and reaps the process.
struct Child {
    pid_t pid;
    int stderrFd;  // read end of the child's standard error
};

// Starts this executable in child mode with the VEK_DEBUG_* variables given (null: unset).
Child startChild(const std::string& mode, const char* level, const char* file) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        // rfind with position 0 is a prefix test: "VEK_DEBUG_LEVEL=1" gives 0 and is dropped,
        // "HOME=/x" gives npos and is kept. Without the filter, settings of the test run itself
        // would reach the child and null could not mean unset.
        if (text.rfind("VEK_DEBUG_", 0) != 0 && text.rfind(kChildMode, 0) != 0) {
            env.push_back(text);
        }
    }
    env.push_back(std::string(kChildMode) + "=" + mode);
    if (level != nullptr) {
        env.push_back(std::string("VEK_DEBUG_LEVEL=") + level);
    }
    if (file != nullptr) {
        env.push_back(std::string("VEK_DEBUG_FILE=") + file);
    }
    std::vector<char*> envp;
    // The pointers are taken only after the last push_back, since growth of env may move its
    // strings. env must stay alive until the spawn.
    for (std::string& text : env) {
        envp.push_back(&text[0]);
    }
    envp.push_back(nullptr);

    int pipeFds[2];
    EXPECT_EQ(0, pipe(pipeFds));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    // Under an emulator the kernel cannot start this executable by itself: the child is then
    // the emulator running it.
    char self[PATH_MAX] = {};
    // readlink adds no terminator, so one byte is held back and the zeroed buffer supplies it.
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::vector<char*> argv;
    char* emulator = getenv("VORDA_TEST_EMULATOR");
    // An empty value counts as unset. With an emulator argv is {emulator, self}, otherwise {self};
    // argv[0] is the program started in both cases.
    if (emulator != nullptr && *emulator != '\0') {
        argv.push_back(emulator);
    }
    argv.push_back(self);
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()));
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end, or the read loop in finishChild would never see end of
    // file.
    close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

// Waits for the child; its standard error.
std::string finishChild(const Child& child) {
    std::string output;
    char buffer[4096];
    ssize_t got;
    // The pipe is drained before waitpid. Waiting first could hang, because a child that fills the
    // pipe blocks until somebody reads.
    while ((got = read(child.stderrFd, buffer, sizeof(buffer))) > 0) {
        output.append(buffer, static_cast<size_t>(got));
    }
    close(child.stderrFd);
    int status = 0;
    EXPECT_EQ(child.pid, waitpid(child.pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return output;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The exact text that the "levels" child writes when only these levels pass: {1, 1000} gives
// "child level 1\nchild level 1000\n", and an empty list gives an empty string.
std::string levelLines(const std::vector<int>& levels) {
    std::string text;
    for (int level : levels) {
        text += "child level " + std::to_string(level) + "\n";
    }
    return text;
}

class DebugEnvironmentTest : public vorda_test::PlatformTest {};

struct ThresholdCase {
    const char* env;  // VEK_DEBUG_LEVEL, null for unset
    std::vector<int> written;
};

TEST_F(DebugEnvironmentTest, LevelVariableSetsTheHighestLevelWrittenToTheFile) {
    // Unset, empty and unparsable values all act like 1000, while "0" is a real threshold that
    // shuts out even level 1.
    const ThresholdCase cases[] = {
        {nullptr, {1, 1000}},
        {"3000", {1, 1000, 3000}},
        {"4000", {1, 1000, 3000, 4000}},
        {"1", {1}},
        {"0", {}},
        {"junk", {1, 1000}},
        {"", {1, 1000}},
    };
    int index = 0;
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE(c.env != nullptr ? c.env : "(unset)");
        std::string file = path("log" + std::to_string(index++));
        // The temporary stream is closed at the end of this statement, before the child starts.
        // The line must survive, which proves that the library appends to an existing file.
        std::ofstream(file) << "earlier line\n";
        std::string errors = finishChild(startChild("levels", c.env, file.c_str()));
        EXPECT_EQ("", errors);
        EXPECT_EQ("earlier line\n" + levelLines(c.written), readFile(file));
    }
}

TEST_F(DebugEnvironmentTest, WithoutFileLinesGoToStandardError) {
    EXPECT_EQ(levelLines({1, 1000, 3000}), finishChild(startChild("levels", "3000", nullptr)));
}

TEST_F(DebugEnvironmentTest, FileThatCannotBeOpenedLeavesTheLinesOnStandardError) {
    // A directory cannot be opened for writing, so the open fails whatever the user's rights. The
    // notice has to come first, followed by the lines themselves.
    std::string errors = finishChild(startChild("levels", "1000", tempDir().c_str()));
    EXPECT_EQ(0u, errors.find("vek-debug: cannot open VEK_DEBUG_FILE " + tempDir())) << errors;
    EXPECT_NE(std::string::npos, errors.find("\n" + levelLines({1, 1000}))) << errors;
}

TEST_F(DebugEnvironmentTest, LinesOfManyProcessesAndThreadsStayWhole) {
    const int kChildren = 3;
    std::string file = path("shared.log");
    std::vector<Child> children;
    // All children are started before any is waited for, so that their writes to the shared file
    // overlap.
    for (int i = 0; i < kChildren; ++i) {
        children.push_back(startChild("threads", nullptr, file.c_str()));
    }
    for (const Child& child : children) {
        EXPECT_EQ("", finishChild(child));
    }

    // Every line is one whole line of one writer, and each writer's lines are all there, in
    // the order written.
    std::map<std::pair<int, int>, int> nextLine;
    std::istringstream in(readFile(file));
    std::string line;
    const std::regex shape("child (\\d+) thread (\\d+) line (\\d+) x{180}");
    int total = 0;
    while (std::getline(in, line)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << "torn line: " << line;
        int pid = std::stoi(match[1]);
        int thread = std::stoi(match[2]);
        int n = std::stoi(match[3]);
        // A writer seen for the first time gets 0 from the map, so its first line must be number
        // 0. Each line then sets the next number expected, and a lost, repeated or reordered line
        // breaks the chain.
        int& expected = nextLine[std::make_pair(pid, thread)];
        EXPECT_EQ(expected, n) << line;
        expected = n + 1;
        ++total;
    }
    // 3 children * 4 threads * 300 lines = 3600 lines from 12 writers.
    EXPECT_EQ(kChildren * kChildThreads * kChildLines, total);
    EXPECT_EQ(static_cast<size_t>(kChildren * kChildThreads), nextLine.size());
}

// --- In-process capture ------------------------------------------------------------------------

class DebugCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skipped test still runs TearDown, which then uses the initial value of savedThreshold_
        // because the line that saves it was not reached.
        if (getenv("VEK_DEBUG_FILE") != nullptr) {
            GTEST_SKIP() << "lines go to VEK_DEBUG_FILE, not to standard error";
        }
        savedThreshold_ = vek_host::threshold();
        vek_host::clearCaptured();
    }
    void TearDown() override {
        // Capture has to stop first: stopCapture itself restores the threshold from before
        // startCapture and would overwrite the one set below.
        vek_host::stopCapture();
        vek_host::clearCaptured();
        vek_host::setThreshold(savedThreshold_);
    }
    int savedThreshold_ = 1000;
};

TEST_F(DebugCaptureTest, CaptureKeepsModuleLevelAndTextAndWritesNothing) {
    vek_host::startCapture(3000);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(logLine(1000, "failed here"));
    EXPECT_TRUE(logLine(3000, "retrying", 1));
    // Level 4000 is above the threshold of 3000, so the line is refused and must not be among the
    // two captured below.
    EXPECT_FALSE(logLine(4000, "trace"));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    std::vector<vek_host::CapturedLine> lines = vek_host::capturedLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(6, lines[0].module);
    EXPECT_EQ(1000, lines[0].level);
    EXPECT_EQ("failed here", lines[0].text);
    EXPECT_EQ(1, lines[1].module);
    EXPECT_EQ(3000, lines[1].level);
    EXPECT_EQ("retrying", lines[1].text);

    vek_host::clearCaptured();
    EXPECT_TRUE(vek_host::capturedLines().empty());
}

TEST_F(DebugCaptureTest, StopCaptureWritesAgainAtTheEarlierThreshold) {
    // A known value other than the capture's 4000 makes the restored threshold recognizable.
    vek_host::setThreshold(1000);
    vek_host::startCapture(4000);
    EXPECT_EQ(4000, vek_host::threshold());
    vek_host::stopCapture();
    EXPECT_EQ(1000, vek_host::threshold());

    testing::internal::CaptureStderr();
    EXPECT_TRUE(logLine(1000, "written"));
    EXPECT_FALSE(logLine(3000, "not written"));
    EXPECT_EQ("written\n", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(vek_host::capturedLines().empty());
}

TEST_F(DebugCaptureTest, LongLinesAreWrittenAndCapturedWhole) {
    // The same long text is tried on both routes, first written to standard error and then
    // captured.
    const std::string text(5000, 'q');
    testing::internal::CaptureStderr();
    EXPECT_TRUE(logLine(1, text.c_str()));
    EXPECT_EQ(text + "\n", testing::internal::GetCapturedStderr());

    vek_host::startCapture(1);
    EXPECT_TRUE(logLine(1, text.c_str()));
    std::vector<vek_host::CapturedLine> lines = vek_host::capturedLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(text, lines[0].text);
}

// The check and the output are separate calls, so another thread may check its own level between
// them. A level remembered in one place for all threads would end up on the wrong line.
TEST_F(DebugCaptureTest, EachThreadsLineCarriesTheLevelItsThreadChecked) {
    const int kLevels[] = {1, 1000, 3000, 4000};
    const int kLines = 500;
    vek_host::startCapture(4000);
    std::vector<std::thread> threads;
    for (int level : kLevels) {
        threads.emplace_back([level] {
            for (int n = 0; n < kLines; ++n) {
                // The module follows from the level, 1 to 1, 1000 to 6, 3000 to 4 and 4000 to 3,
                // so a line that mixes two threads' records shows up in either field.
                logLine(level, ("level " + std::to_string(level)).c_str(), level % 7);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::map<int, int> perLevel;
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        ASSERT_EQ("level " + std::to_string(line.level), line.text);
        ASSERT_EQ(line.level % 7, line.module);
        ++perLevel[line.level];
    }
    for (int level : kLevels) {
        EXPECT_EQ(kLines, perLevel[level]) << "level " << level;
    }
}

}  // namespace
