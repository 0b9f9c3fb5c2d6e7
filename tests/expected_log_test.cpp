// The three makers of a run's expected "-l" log agree: the C++ fixtures' (the suites on a
// pseudo-terminal), the shell's (tests/lib/lib.sh: the package and sysroot tests) and the
// harness's (tests/lib/harness/logs.py: the board, farm and LAVA tests), for every kind of run.
#include "fixtures.h"
#include "process.h"
#include "programs.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <vector>

namespace {

const std::string kLibSh = LOOPBACK_SOURCE_DIR "/tests/lib/lib.sh";
const std::string kHarness = LOOPBACK_SOURCE_DIR "/tests/lib";

// What a shell function of lib.sh prints for args.
std::string shell_log(const std::string &function, const std::vector<std::string> &args) {
    setenv("LOOPBACK_RUN_FACTS", LOOPBACK_RUN_FACTS, 1);
    std::vector<std::string> argv = {"/bin/bash", "-c", "source \"$0\" && " + function + " \"$@\"",
                                     kLibSh};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome outcome = run(argv);
    EXPECT_EQ(outcome.status, 0) << function;
    return outcome.out;
}

// What a function of the harness's logs.py returns for the Python expression args.
std::string python_log(const std::string &function, const std::string &args) {
    Outcome outcome = run({"/usr/bin/python3", "-B", "-c",
                           "import sys; sys.path.insert(0, sys.argv[1]); from harness import logs; "
                           "sys.stdout.write(logs." +
                               function + "(" + args + "))",
                           kHarness});
    EXPECT_EQ(outcome.status, 0) << function;
    return outcome.out;
}

struct Kind {
    const char *name;
    int passes;
    int compare_errors;
    int sends_fail_from = 0; // 0: every send succeeds
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

const int kPasses = LOOPBACK_DEFAULT_PASSES;

const Kind kKinds[] = {
    {.name = "one_clean_pass", .passes = 1, .compare_errors = 0},
    {.name = "five_passes_wrap_after_D", .passes = 5, .compare_errors = 0},
    {.name = "clean_run", .passes = kPasses, .compare_errors = 0},
    {.name = "some_compare_errors", .passes = kPasses, .compare_errors = 3},
    {.name = "every_echo_missing", .passes = kPasses, .compare_errors = kPasses},
    {.name = "sends_fail_from_the_middle",
     .passes = kPasses,
     .compare_errors = kPasses / 2 + 1,
     .sends_fail_from = kPasses / 2},
    {.name = "every_send_fails",
     .passes = kPasses,
     .compare_errors = kPasses,
     .sends_fail_from = 1},
};

class ExpectedLog : public testing::TestWithParam<Kind> {};

TEST_P(ExpectedLog, ShellAndPythonAgreeWithTheFixtures) {
    const Kind &k = GetParam();
    std::string want = verbose_log(k.passes, k.compare_errors, k.sends_fail_from);
    EXPECT_EQ(shell_log("run_log", {std::to_string(k.passes), std::to_string(k.compare_errors),
                                    std::to_string(k.sends_fail_from)}),
              want);
    EXPECT_EQ(python_log("run_log", std::to_string(k.passes) + ", " +
                                        std::to_string(k.compare_errors) + ", " +
                                        std::to_string(k.sends_fail_from)),
              want);
}

INSTANTIATE_TEST_SUITE_P(Runs, ExpectedLog, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind> &info) { return info.param.name; });

TEST(ExpectedLog, RefusedPortAgreesInAllThree) {
    const std::string device = "/dev/ttyLOOPBACK_ELSEWHERE";
    EXPECT_EQ(shell_log("refused_log", {device}), refused_log(device));
    EXPECT_EQ(python_log("refused_log", "'" + device + "'"), refused_log(device));
}

} // namespace
