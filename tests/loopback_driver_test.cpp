// The loopback test run in-process against a pty with an echo peer that can misbehave.
#include "loopback.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <termios.h>
#include <vector>

namespace {

struct Case {
    const char *name;
    PlugFaults faults;
    int compare_errors;
    bool output_stopped = false; // the port cannot send at all
    int passes = 8;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

PlugFaults faults(void (*set)(PlugFaults *)) {
    PlugFaults f;
    set(&f);
    return f;
}

const Case kCases[] = {
    {"clean_echo", {}, 0},
    {"no_echo", faults([](PlugFaults *f) { f->silent = true; }), 8},
    {"one_byte_corrupted", faults([](PlugFaults *f) { f->corrupt = 3; }), 1},
    {"one_byte_dropped", faults([](PlugFaults *f) { f->drop = 5; }), 1},
    {"one_byte_doubled", faults([](PlugFaults *f) { f->doubled = 2; }), 1},
    {"noise_burst", faults([](PlugFaults *f) { f->noise = 2; }), 1},
    {"output_stopped", {}, 2, true, 2},
};

class LoopbackRun : public testing::TestWithParam<Case> {};

TEST_P(LoopbackRun, LogsEveryPassAndTheVerdict) {
    const Case &c = GetParam();
    Pty pty;
    if (c.output_stopped) {
        ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
    }
    int descriptors = open_descriptors();
    EchoPeer peer(pty.master, c.faults);
    const char *argv[] = {"loopback_test", "-l", nullptr};

    testing::internal::CaptureStdout();
    int result = loopback_run(2, argv, pty.slave_path.c_str(), c.passes);
    std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, c.compare_errors ? -2 : 0);
    EXPECT_EQ(log, verbose_log(c.passes, c.output_stopped, c.compare_errors));
    EXPECT_EQ(open_descriptors(), descriptors) << "the port was not closed";
    EXPECT_EQ(peer.stop(), c.output_stopped ? "" : pattern(c.passes))
        << "the line must carry the pattern, each byte once";
}

INSTANTIATE_TEST_SUITE_P(Faults, LoopbackRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(LoopbackRun, StatusDigitIsTheVerdict) {
    const struct {
        bool silent;
        const char *digit;
        int result;
    } cases[] = {{false, "0", 0}, {true, "1", -2}};
    for (const auto &c : cases) {
        Pty pty;
        PlugFaults f;
        f.silent = c.silent;
        EchoPeer peer(pty.master, f);
        const char *argv[] = {"loopback_test", "-s", nullptr};
        testing::internal::CaptureStdout();
        int result = loopback_run(2, argv, pty.slave_path.c_str(), 4);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.digit);
        EXPECT_EQ(result, c.result);
    }
}

TEST(LoopbackRun, OnlyAnExactFirstArgumentCounts) {
    const struct {
        std::vector<const char *> args;
        std::string output;
    } cases[] = {
        {{}, ""},           {{"-L"}, ""},        {{"--l"}, ""},
        {{"-l "}, ""},      {{""}, ""},          {{"-ls"}, ""},
        {{"-x", "-l"}, ""}, {{"-s", "-l"}, "0"}, {{"-l", "-s"}, verbose_log(1, false, 0)},
    };
    for (const auto &c : cases) {
        Pty pty;
        EchoPeer peer(pty.master, PlugFaults());
        std::vector<const char *> argv = {"loopback_test"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        int result =
            loopback_run(static_cast<int>(argv.size() - 1), argv.data(), pty.slave_path.c_str(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output)
            << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(result, 0);
    }
}

TEST(LoopbackRun, APortThatCannotBeOpenedEndsTheRunAtOnce) {
    const std::string missing = testing::TempDir() + "no_such_tty";
    const char *argv[] = {"loopback_test", "-l", nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(loopback_run(2, argv, missing.c_str(), 40), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\r\nSerial Port Loopback Test.Failed open serial port: '" + missing + "'");
}

} // namespace
