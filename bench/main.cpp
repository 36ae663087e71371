// vorda_bench: the same workloads through libvorda, the SQLite C API and SQLiteCpp, in one run.
//
//   vorda_bench [--rows=N] [--lookups=N] [--opens=N] [--repetitions=N] [--dir=PATH]
//               [--benchmark_* flags]
//       Time mode: every variant's pass runs N repetitions (default 5) under Google Benchmark;
//       the table gives the median time per row and its ratios to the two raw SQLite baselines.
//   vorda_bench --list
//       The names of the variants, one a line.
//   valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no
//           vorda_bench --callgrind --variant=NAME [--rows=N] ...
//       Instruction mode: the variant's pass runs once; only the pass is instrumented and
//       counted, and callgrind dumps its count under the variant's name. One variant per
//       process: callgrind's counters are exact only for the first dump of a process.
//   vorda_bench --callgrind-report FILE...
//       Reads those dumps and prints instructions per row and the ratios to the baselines.
//
// Every pass checks what it read or wrote against the data set; a pass that got it wrong is
// reported and makes the program exit with status 1.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace vordabench {

namespace {

// What a workload's pass is made of: one unit per row of the data set, per looked-up id, or
// per open.
enum Unit { ROWS, LOOKUPS, OPENS, LARGE_OPENS };

struct Workload {
    const char* name;
    Unit unit;
};

// Every workload, in the order of the result table.
const Workload kWorkloads[] = {
    {"insert", ROWS},            // every row in one transaction, on one prepared statement
    {"point", LOOKUPS},          // lookups by id on one prepared statement
    {"query", LOOKUPS},          // lookups by id, each on a statement of its own, the id bound
    {"query-sql", LOOKUPS},      // the same with the id written into the SQL text
    {"scan", ROWS},              // every cell of every row, on one prepared statement
    {"scan-fresh", ROWS},        // the same on a statement made for the pass
    {"open", OPENS},             // open, schema check, close
    {"open-check", OPENS},       // the master's open, schema check, integrity check, close
    {"open-20mb", LARGE_OPENS},  // the same on a file of about 20 MB
};

Unit _unit(const std::string& workload) {
    for (const Workload& known : kWorkloads) {
        if (workload == known.name) {
            return known.unit;
        }
    }
    fail("a variant of an unknown workload: " + workload);
}

}  // namespace

int largeOpens(const Context& context) {
    return context.opens >= 20 ? context.opens / 10 : 1;
}

const std::string& largeOpenFile(const Context& context) {
    if (access(context.largeFile.c_str(), F_OK) != 0) {
        createLargeOpenFile(context.largeFile);
    }
    return context.largeFile;
}

Tally expectedTally(const std::string& workload, const Context& context) {
    switch (_unit(workload)) {
        case LOOKUPS:
            return context.data->expectedLookups();
        case OPENS:
        case LARGE_OPENS: {
            Tally tally;
            tally.rows = unitsPerPass(workload, context);
            return tally;
        }
        case ROWS:
            break;
    }
    return context.data->expectedScan();
}

long long unitsPerPass(const std::string& workload, const Context& context) {
    switch (_unit(workload)) {
        case LOOKUPS:
            return static_cast<long long>(context.data->ids.size());
        case OPENS:
            return context.opens;
        case LARGE_OPENS:
            return largeOpens(context);
        case ROWS:
            break;
    }
    return static_cast<long long>(context.data->items.size());
}

const char* unitName(const std::string& workload) {
    switch (_unit(workload)) {
        case LOOKUPS:
            return "lookup";
        case OPENS:
        case LARGE_OPENS:
            return "open";
        case ROWS:
            break;
    }
    return "row";
}

namespace {

struct Options {
    int rows = 100000;
    int lookups = -1;  // as many as rows
    int opens = 200;
    int repetitions = 5;
    std::string directory;
    bool callgrind = false;
    std::string variant;
    std::vector<std::string> reportFiles;
    bool report = false;
    bool list = false;
};

bool _intOption(const char* arg, const char* name, int& out) {
    const size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') {
        return false;
    }
    out = std::atoi(arg + length + 1);
    if (out <= 0) {
        fail(std::string("bad value: ") + arg);
    }
    return true;
}

// Takes the program's own options out of argv and leaves Google Benchmark's.
Options _parse(int& argc, char** argv) {
    Options options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options.report) {
            options.reportFiles.push_back(arg);
        } else if (_intOption(arg, "--rows", options.rows) ||
                   _intOption(arg, "--lookups", options.lookups) ||
                   _intOption(arg, "--opens", options.opens) ||
                   _intOption(arg, "--repetitions", options.repetitions)) {
        } else if (std::strncmp(arg, "--dir=", 6) == 0) {
            options.directory = arg + 6;
        } else if (std::strncmp(arg, "--variant=", 10) == 0) {
            options.variant = arg + 10;
        } else if (std::strcmp(arg, "--list") == 0) {
            options.list = true;
        } else if (std::strcmp(arg, "--callgrind") == 0) {
            options.callgrind = true;
        } else if (std::strcmp(arg, "--callgrind-report") == 0) {
            options.report = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (options.lookups < 0) {
        options.lookups = options.rows;
    }
    return options;
}

std::vector<Variant> _variants() {
    std::vector<Variant> variants;
    addSqliteVariants(variants);
    addSqliteCppVariants(variants);
    addVordaVariants(variants);
    // Reported by workload, the baselines first, in the order above within a workload.
    std::vector<Variant> sorted;
    for (const Workload& workload : kWorkloads) {
        for (const Variant& variant : variants) {
            if (variant.workload == workload.name) {
                sorted.push_back(variant);
            }
        }
    }
    if (sorted.size() != variants.size()) {
        fail("a variant of a workload missing from the table of workloads");
    }
    return sorted;
}

bool _checked(const Variant& variant, const Context& context, const Tally& got) {
    const Tally expected = expectedTally(variant.workload, context);
    if (got == expected) {
        return true;
    }
    std::cerr << "CHECK FAILED: " << variant.name() << " got " << got.describe() << "; expected "
              << expected.describe() << std::endl;
    return false;
}

// One line of the result table per variant: a cost per unit and its ratios to the baselines.
struct Line {
    std::string workload;
    std::string system;
    double perUnit;
    bool failed;
};

// The cost per unit of each workload's baseline that did not fail.
std::map<std::string, double> _baseline(const std::vector<Line>& lines, const char* system) {
    std::map<std::string, double> costs;
    for (const Line& line : lines) {
        if (line.system == system && !line.failed) {
            costs[line.workload] = line.perUnit;
        }
    }
    return costs;
}

void _printRatio(const std::map<std::string, double>& baseline, const Line& line) {
    auto base = baseline.find(line.workload);
    if (base != baseline.end() && base->second > 0) {
        std::printf(" %10.3f", line.perUnit / base->second);
    } else {
        std::printf(" %10s", "-");
    }
}

void _printTable(const std::vector<Line>& lines, const char* costName, const char* format) {
    const std::map<std::string, double> baseline = _baseline(lines, kBaseline);
    const std::map<std::string, double> user = _baseline(lines, kUserBaseline);
    const std::map<std::string, double> userText = _baseline(lines, kUserTextBaseline);
    std::printf("\n%-10s %-22s %-6s %14s %10s %10s %10s\n", "workload", "variant", "per", costName,
                "vs sqlite", "vs user", "vs u+text");
    for (const Line& line : lines) {
        std::printf("%-10s %-22s %-6s ", line.workload.c_str(), line.system.c_str(),
                    unitName(line.workload));
        if (line.failed) {
            std::printf("%14s %10s %10s %10s\n", "CHECK FAILED", "-", "-", "-");
            continue;
        }
        std::printf(format, line.perUnit);
        _printRatio(baseline, line);
        _printRatio(user, line);
        _printRatio(userText, line);
        std::printf("\n");
    }
    std::printf(
        "(vs sqlite: the C API doing what the library must do; vs user: the C API as a "
        "raw user writes it; vs u+text: the raw user's code with the REAL bound and read as "
        "text)\n");
}

// The scratch folder and the two shared files; removed again by the destructor.
class Files {
  public:
    Files(const Options& options, const DataSet& data) {
        if (options.directory.empty()) {
            const char* tmp = getenv("TMPDIR");
            std::string pattern =
                std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorda-bench-XXXXXX";
            std::vector<char> buffer(pattern.begin(), pattern.end());
            buffer.push_back('\0');
            if (mkdtemp(buffer.data()) == nullptr) {
                fail("cannot create a scratch folder");
            }
            directory_ = buffer.data();
            owned_ = true;
        } else {
            directory_ = options.directory;
        }
        readFile_ = directory_ + "/read.db";
        openFile_ = directory_ + "/open.db";
        largeFile_ = directory_ + "/open-20mb.db";
        createFilledItemFile(readFile_, data);
        createOpenFile(openFile_);
    }
    ~Files() {
        removeDatabaseFile(readFile_);
        removeDatabaseFile(openFile_);
        removeDatabaseFile(largeFile_);
        if (owned_) {
            rmdir(directory_.c_str());
        }
    }
    Context context(const DataSet& data, int opens) const {
        return Context{&data, directory_, readFile_, openFile_, largeFile_, opens};
    }

  private:
    std::string directory_;
    std::string readFile_;
    std::string openFile_;
    std::string largeFile_;
    bool owned_ = false;
};

// Keeps the median of the repetitions (or the single run) of every benchmark while the console
// reporter prints its usual lines.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    explicit TableReporter(OutputOptions options) : ConsoleReporter(options) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if ((median || single) && !run.error_occurred && run.iterations > 0) {
                seconds_[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Seconds per pass, or a negative number when the benchmark did not finish.
    double secondsPerPass(const std::string& name) const {
        auto found = seconds_.find(name);
        return found != seconds_.end() ? found->second : -1.0;
    }

  private:
    std::map<std::string, double> seconds_;
};

int _timeMode(const Options& options, int argc, char** argv) {
    const DataSet data(options.rows, options.lookups);
    Files files(options, data);
    const Context context = files.context(data, options.opens);
    const std::vector<Variant> variants = _variants();
    std::map<std::string, bool> failed;  // by variant name: the pass read or wrote wrong data

    for (const Variant& variant : variants) {
        benchmark::RegisterBenchmark(
            variant.name().c_str(),
            [&variant, &context, &failed](benchmark::State& state) {
                std::unique_ptr<Pass> pass = variant.make(context);
                Tally ran;
                for (auto _ : state) {
                    ran = pass->run();
                }
                if (!_checked(variant, context, pass->outcome(ran))) {
                    failed[variant.name()] = true;
                    state.SkipWithError("the pass read or wrote the wrong data");
                }
            })
            ->Iterations(1)
            ->Repetitions(options.repetitions)
            ->ReportAggregatesOnly(options.repetitions > 1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }

    // The repetitions of all variants run in random order unless told otherwise, so that a
    // slow spell of a shared machine spreads over every variant instead of hitting one.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(args.begin(), args.end(), [](const char* arg) {
            return std::strncmp(arg, "--benchmark_enable_random_interleaving", 38) == 0;
        })) {
        args.insert(args.begin() + 1, interleave);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }
    TableReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::vector<Line> lines;
    bool anyFailed = false;
    for (const Variant& variant : variants) {
        const double seconds = reporter.secondsPerPass(variant.name());
        const bool wrong = failed.count(variant.name()) > 0;
        anyFailed = anyFailed || wrong;
        if (seconds < 0 && !wrong) {
            continue;  // filtered out
        }
        const double units = static_cast<double>(unitsPerPass(variant.workload, context));
        lines.push_back({variant.workload, variant.system, seconds * 1e9 / units, wrong});
    }
    std::printf("\n%d rows, %d lookups, %d opens; median of %d repetitions\n", options.rows,
                options.lookups, options.opens, options.repetitions);
    _printTable(lines, "ns", "%14.1f");
    return anyFailed ? 1 : 0;
}

int _callgrindMode(const Options& options) {
    if (!RUNNING_ON_VALGRIND) {
        std::cerr << "vorda_bench: --callgrind runs under valgrind --tool=callgrind "
                     "--instr-atstart=no --collect-atstart=no (tools/bench-callgrind.sh)"
                  << std::endl;
        return 2;
    }
    const std::vector<Variant> variants = _variants();
    auto variant = std::find_if(variants.begin(), variants.end(),
                                [&](const Variant& v) { return v.name() == options.variant; });
    if (variant == variants.end()) {
        fail("--callgrind needs --variant=NAME, one of --list");
    }
    const DataSet data(options.rows, options.lookups);
    Files files(options, data);
    const Context context = files.context(data, options.opens);
    std::unique_ptr<Pass> pass = variant->make(context);
    // The dump's name carries the units, so that the report needs nothing else.
    const std::string dump =
        variant->name() + "@" + std::to_string(unitsPerPass(variant->workload, context));
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_TOGGLE_COLLECT;
    const Tally ran = pass->run();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(dump.c_str());
    CALLGRIND_STOP_INSTRUMENTATION;
    const bool passed = _checked(*variant, context, pass->outcome(ran));
    std::cout << (passed ? "measured " : "FAILED   ") << dump << std::endl;
    return passed ? 0 : 1;
}

// Reads callgrind dumps named "<workload>/<system>@<units>" and tabulates them.
int _reportMode(const Options& options) {
    const std::string trigger = "desc: Trigger: Client Request: ";
    std::vector<Line> lines;
    for (const std::string& file : options.reportFiles) {
        std::ifstream in(file);
        std::string line, name;
        double instructions = -1;
        while (std::getline(in, line)) {
            if (line.compare(0, trigger.size(), trigger) == 0) {
                name = line.substr(trigger.size());
            } else if (line.compare(0, 8, "totals: ") == 0) {
                instructions = std::atof(line.c_str() + 8);
            }
        }
        const size_t slash = name.find('/');
        const size_t at = name.rfind('@');
        if (slash == std::string::npos || at == std::string::npos || instructions < 0) {
            continue;  // the dump at program end, or another program's
        }
        const double units = std::atof(name.c_str() + at + 1);
        lines.push_back({name.substr(0, slash), name.substr(slash + 1, at - slash - 1),
                         instructions / units, false});
    }
    if (lines.empty()) {
        std::cerr << "vorda_bench: no measured passes in the given files" << std::endl;
        return 2;
    }
    // The order of the variants, whatever order the files came in.
    std::vector<Line> ordered;
    for (const Variant& variant : _variants()) {
        for (const Line& line : lines) {
            if (line.workload == variant.workload && line.system == variant.system) {
                ordered.push_back(line);
            }
        }
    }
    _printTable(ordered, "instructions", "%14.0f");
    return 0;
}

}  // namespace

}  // namespace vordabench

int main(int argc, char** argv) {
    using namespace vordabench;
    const Options options = _parse(argc, argv);
    if (options.report) {
        return _reportMode(options);
    }
    if (options.list) {
        for (const Variant& variant : _variants()) {
            std::cout << variant.name() << "\n";
        }
        return 0;
    }
    if (options.callgrind) {
        return _callgrindMode(options);
    }
    return _timeMode(options, argc, argv);
}
