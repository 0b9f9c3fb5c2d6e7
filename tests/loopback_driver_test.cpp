// The loopback test run in-process against a pty with an echo peer that can misbehave.
#include "loopback.h"

#include "fixtures.h"
#include "layer_hooks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <random>
#include <string>
#include <termios.h>
#include <vector>

namespace {

const int kPasses = 8;

struct Case {
    const char *name;
    PlugFaults plug = {};
    int compare_errors;
    bool output_stopped = false; // the port cannot send at all
    int passes = kPasses;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {.name = "clean_echo", .compare_errors = 0},
    {.name = "no_echo", .plug = {.silent = true}, .compare_errors = kPasses},
    {.name = "one_byte_corrupted", .plug = {.corrupt = 3}, .compare_errors = 1},
    {.name = "one_byte_dropped", .plug = {.drop = 5}, .compare_errors = 1},
    {.name = "one_byte_doubled", .plug = {.doubled = 2}, .compare_errors = 1},
    {.name = "noise_burst", .plug = {.noise = 2}, .compare_errors = 1},
    // Each pass waits out its send limit: two are enough.
    {.name = "output_stopped", .compare_errors = 2, .output_stopped = true, .passes = 2},
};

class LoopbackRun : public testing::TestWithParam<Case> {};

TEST_P(LoopbackRun, LogsEveryPassAndTheVerdict) {
    const Case &c = GetParam();
    Pty pty;
    if (c.output_stopped) {
        ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
    }
    int descriptors = open_descriptors();
    EchoPeer peer(pty.master, c.plug);
    const char *argv[] = {"loopback_test", "-l", nullptr};

    testing::internal::CaptureStdout();
    int result = loopback_run(2, argv, pty.slave_path.c_str(), c.passes);
    std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, c.compare_errors ? -2 : 0);
    EXPECT_EQ(log, verbose_log(c.passes, c.compare_errors, c.output_stopped ? 1 : 0));
    EXPECT_EQ(open_descriptors(), descriptors) << "the port was not closed";
    EXPECT_EQ(peer.stop(), c.output_stopped ? "" : pattern(c.passes))
        << "the line must carry the pattern, each byte once";
}

INSTANTIATE_TEST_SUITE_P(Faults, LoopbackRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(LoopbackRun, KeepsItsPausesWhenTheSleepIsRefused) {
    // A kernel built without its 32-bit time calls refuses the sleep that usleep makes on a
    // 32-bit board: the line must still carry one byte per pause, not a burst that passes.
    Pty pty;
    EchoPeer peer(pty.master, PlugFaults());
    const char *argv[] = {"loopback_test", "-l", nullptr};
    RefusedSleeps refused(ENOSYS);
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    int result = loopback_run(2, argv, pty.slave_path.c_str(), kPasses);
    std::string log = testing::internal::GetCapturedStdout();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result, 0);
    EXPECT_EQ(log, verbose_log(kPasses, 0));
    EXPECT_GE(took.count(), kPasses * LOOPBACK_PAUSE_MS / 1000.0) << "the run lost its pauses";
    EXPECT_EQ(peer.stop(), pattern(kPasses));
}

TEST(LoopbackRun, StatusDigitIsTheVerdict) {
    const struct {
        PlugFaults plug;
        const char *digit;
        int result;
    } cases[] = {{.plug = {}, .digit = "0", .result = 0},
                 {.plug = {.silent = true}, .digit = "1", .result = -2}};
    for (const auto &c : cases) {
        Pty pty;
        EchoPeer peer(pty.master, c.plug);
        const char *argv[] = {"loopback_test", "-s", nullptr};
        testing::internal::CaptureStdout();
        int result = loopback_run(2, argv, pty.slave_path.c_str(), 4);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.digit);
        EXPECT_EQ(result, c.result);
    }
}

// Runs one pass with args after the program name and returns what it printed; every run must
// still test the port (and pass, with the echo peer on the line).
std::string output_of_one_pass(const Pty &pty, const std::vector<std::string> &args) {
    std::vector<const char *> argv = {"loopback_test"};
    for (const std::string &arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int result =
        loopback_run(static_cast<int>(argv.size() - 1), argv.data(), pty.slave_path.c_str(), 1);
    EXPECT_EQ(result, 0);
    return testing::internal::GetCapturedStdout();
}

TEST(LoopbackRun, OnlyAnExactFirstArgumentCounts) {
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{}, ""},
        {{"-L"}, ""},
        {{"--l"}, ""},
        {{"-l "}, ""},
        {{" -l"}, ""},
        {{"-l\n"}, ""},
        {{"-l\\0"}, ""},
        {{"-l\x01"}, ""},
        {{""}, ""},
        {{"-ls"}, ""},
        {{"-sl"}, ""},
        {{"-S"}, ""},
        {{std::string(5000, 'l')}, ""},
        {{"-" + std::string(5000, 'l')}, ""},
        {{"\x01\xff\x7f\x80"}, ""},
        {{"-x", "-l"}, ""},
        {{"-s", "-l"}, "0"},
        {{"-l", "-s"}, verbose_log(1, 0)},
    };
    Pty pty;
    EchoPeer peer(pty.master, PlugFaults());
    for (const auto &c : cases) {
        EXPECT_EQ(output_of_one_pass(pty, c.args), c.output) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(peer.stop(), std::string(std::size(cases), 'A')) << "every run tests the port";
}

TEST(LoopbackRun, RandomFirstArgumentsPrintNothing) {
    const char alphabet[] = "-ls -LS\t\x01\x7f\xff";
    std::mt19937 random(20261220);
    const int runs = 30;
    Pty pty;
    EchoPeer peer(pty.master, PlugFaults());
    for (int run = 0; run < runs; run++) {
        std::string arg;
        for (size_t length = random() % 6; arg.size() < length;) {
            arg += alphabet[random() % (sizeof alphabet - 1)];
        }
        if (arg == "-l" || arg == "-s") {
            arg += ' ';
        }
        EXPECT_EQ(output_of_one_pass(pty, {arg}), "") << testing::PrintToString(arg);
    }
    EXPECT_EQ(peer.stop(), std::string(runs, 'A'));
}

TEST(LoopbackRun, APortThatCannotBeOpenedEndsTheRunAtOnce) {
    const std::string missing = testing::TempDir() + "no_such_tty";
    const char *argv[] = {"loopback_test", "-l", nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(loopback_run(2, argv, missing.c_str(), kPasses), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), refused_log(missing));
}

} // namespace
