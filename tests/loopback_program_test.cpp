// loopback_test as a process: exact standard output and exit status, against the
// loopback_plug tool on a pseudo-terminal linked where the program opens it.
#include "fixtures.h"
#include "process.h"
#include "programs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kPasses = kDefaultRun.passes;
const int kMiddleByte = (kPasses + 1) / 2;

struct Case {
    const char *name;
    PlugFaults plug = {};
    std::vector<std::string> args = {};
    std::string out;
    int status;
};

const Case kCases[] = {
    {.name = "log_clean_echo", .args = {"-l"}, .out = verbose_log(kPasses, 0), .status = 0},
    {.name = "status_clean_echo", .args = {"-s"}, .out = "0", .status = 0},
    {.name = "log_no_echo",
     .plug = {.silent = true},
     .args = {"-l"},
     .out = verbose_log(kPasses, kPasses),
     .status = 254},
    {.name = "status_no_echo", .plug = {.silent = true}, .args = {"-s"}, .out = "1", .status = 254},
    {.name = "log_one_byte_corrupted",
     .plug = {.corrupt = kMiddleByte},
     .args = {"-l"},
     .out = verbose_log(kPasses, 1),
     .status = 254},
    {.name = "status_one_byte_corrupted",
     .plug = {.corrupt = kMiddleByte},
     .args = {"-s"},
     .out = "1",
     .status = 254},
    {.name = "no_arguments", .args = {}, .out = "", .status = 0},
    {.name = "upper_case_L", .args = {"-L"}, .out = "", .status = 0},
    {.name = "double_dash", .args = {"--l"}, .out = "", .status = 0},
    {.name = "trailing_space", .args = {"-l "}, .out = "", .status = 0},
    {.name = "status_as_second_argument", .args = {"", "-s"}, .out = "", .status = 0},
    {.name = "silent_run_still_fails",
     .plug = {.silent = true},
     .args = {"-x"},
     .out = "",
     .status = 254},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Program : public testing::TestWithParam<Case> {};

TEST_P(Program, PrintsExactlyAndExitsWithTheVerdict) {
    const Case &c = GetParam();
    Outcome outcome = run_plugged(kDefaultRun.file, c.plug, c.args);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(line_carried(), pattern(kPasses)) << "each byte of the pattern once, in order";
}

INSTANTIATE_TEST_SUITE_P(Runs, Program, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(Program, CleanUnderValgrind) {
    if (std::string(LOOPBACK_VALGRIND).empty()) {
        GTEST_SKIP() << "valgrind runs on native builds without sanitizers only (not found, "
                        "cross-compiled or sanitized)";
    }
    const std::string log = test_link() + ".valgrind";
    Outcome outcome = run_plugged(LOOPBACK_VALGRIND, {},
                                  {"--error-exitcode=1", "--track-fds=yes", "--leak-check=full",
                                   "--log-file=" + log, kDefaultRun.file, "-l"});
    EXPECT_EQ(outcome.out, verbose_log(kPasses, 0));
    EXPECT_EQ(outcome.status, 0) << "valgrind found errors or leaks: see " << log;
    EXPECT_EQ(line_carried(), pattern(kPasses));

    // Every descriptor open at exit beyond the standard three must be valgrind's own log,
    // which it reports as inherited.
    std::ifstream report(log);
    std::string line;
    std::vector<std::string> left_open;
    bool summary = false;
    while (std::getline(report, line)) {
        summary = summary || line.find("FILE DESCRIPTORS:") != std::string::npos;
        if (line.find("Open file descriptor") != std::string::npos) {
            std::string origin;
            std::getline(report, origin);
            if (origin.find("<inherited from parent>") == std::string::npos) {
                left_open.push_back(line);
            }
        }
    }
    EXPECT_TRUE(summary) << "no descriptor report in " << log;
    EXPECT_EQ(left_open, std::vector<std::string>());
}

TEST(Program, ClosedStandardStreamsDoNotReachTheLine) {
    // The port must not take the number of a closed standard stream: the log would go out on
    // the line.
    // The runs go side by side, each behind a plug of its own in a directory of its own.
    const std::vector<std::string> closings = {"<&-", ">&-", "2>&-", "<&- >&-", "<&- >&- 2>&-"};
    std::vector<Outcome> outcomes(closings.size());
    std::vector<std::string> dirs;
    std::vector<std::thread> runs;
    for (size_t i = 0; i < closings.size(); i++) {
        dirs.push_back(test_dir(std::to_string(i)));
    }
    for (size_t i = 0; i < closings.size(); i++) {
        std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" " + closings[i], "sh"};
        for (const std::string &word : command(kShortRun.file, {"-l"})) {
            shell.push_back(word);
        }
        runs.emplace_back([&outcome = outcomes[i], dir = dirs[i], shell] {
            outcome = run_plugged_at(dir, test_link(dir), {}, shell, 0, 0, kRunLimitS);
        });
    }
    for (std::thread &run : runs) {
        run.join();
    }
    for (size_t i = 0; i < closings.size(); i++) {
        SCOPED_TRACE(closings[i]);
        EXPECT_EQ(outcomes[i].status, 0);
        EXPECT_EQ(line_carried(dirs[i]), pattern(kShortRun.passes))
            << "the line must carry the pattern only";
    }
}

TEST(Program, MissingDeviceEndsWithStatus255) {
    unlink(test_link().c_str());
    Outcome logged = run(command(kDefaultRun.file, {"-l"}));
    EXPECT_EQ(logged.out, refused_log(kNode));
    EXPECT_EQ(logged.status, 255);
    Outcome quiet = run(command(kDefaultRun.file, {}));
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.status, 255);
}

TEST(Program, DefaultBuildOpensItsNode) {
    // The build's node, /dev/ttySC0 unless LOOPBACK_DEVICE says otherwise.
    struct stat node;
    if (lstat(LOOPBACK_TEST_DEFAULT_DEVICE, &node) == 0) {
        GTEST_SKIP() << "this machine has " << LOOPBACK_TEST_DEFAULT_DEVICE
                     << "; the failure path cannot be shown";
    }
    Outcome outcome = run(command(LOOPBACK_TEST_DEFAULT, {"-l"}));
    EXPECT_EQ(outcome.out, refused_log(LOOPBACK_TEST_DEFAULT_DEVICE));
    EXPECT_EQ(outcome.status, 255);
}

TEST(Program, EndlessBuildTransmitsUntilStopped) {
    // No echo, and no verdict: the endless build keeps sending until it is stopped. (That it
    // never reads back is shown in-process, by the echoes it leaves unread.)
    const int pauses = 15;
    Outcome outcome = run_plugged(LOOPBACK_TEST_ENDLESS, {.silent = true}, {"-l"},
                                  pauses * LOOPBACK_PAUSE_MS, SIGTERM);
    EXPECT_EQ(outcome.status, 128 + SIGTERM);
    std::string line = line_carried();
    EXPECT_GE(line.size(), 1u);
    EXPECT_EQ(line, pattern(static_cast<int>(line.size())));
    EXPECT_EQ(outcome.out.rfind("\r\nSerial Port Loopback Test.\r\nSend char'A'...", 0), 0u);
    EXPECT_EQ(outcome.out.find("Test is"), std::string::npos);
    EXPECT_NE(outcome.out.find("\r\nSend char'D'...\r\nErrors 0\r\nSend char'A'..."),
              std::string::npos);
}

TEST(Program, PlugDemoRunsTheBuildsRun) {
    // The README's loopback_test_pty behind the plug on its link in the build directory: the
    // run of this build's loopback_test, its passes or, in the endless build, without end: it
    // still sends a second after a run of the tests' longest builds would have ended.
    if (kPlugDemo.passes == 0) {
        const int longest = std::max(LOOPBACK_DEFAULT_PASSES, LOOPBACK_LONG_PASSES);
        Outcome outcome =
            run_plugged_at(test_dir(), LOOPBACK_TEST_LINK, {}, command(kPlugDemo.file, {"-l"}),
                           longest * LOOPBACK_PAUSE_MS + 1000, SIGTERM, kRunLimitS);
        EXPECT_EQ(outcome.status, 128 + SIGTERM);
        EXPECT_EQ(outcome.out.find("Test is"), std::string::npos);
        std::string line = line_carried();
        EXPECT_GE(line.size(), 1u);
        EXPECT_EQ(line, pattern(static_cast<int>(line.size())));
        return;
    }
    Outcome outcome =
        run_plugged_at(test_dir(), LOOPBACK_TEST_LINK, {}, command(kPlugDemo.file, {"-l"}), 0, 0,
                       LOOPBACK_DEMO_RUN_LIMIT_S);
    EXPECT_EQ(outcome.out, verbose_log(kPlugDemo.passes, 0));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(line_carried(), pattern(kPlugDemo.passes));
}

} // namespace
