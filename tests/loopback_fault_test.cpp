// loopback_test as a process on a faulty line: every fault ends the run by itself, is counted,
// and never gives "passed". The far end of the pty is the fault injector.
#include "serial_port.h"

#include "fixtures.h"
#include "process.h"
#include "programs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const int kPasses = 12;          // the short build's run
const int kLongPasses = 40;      // the pty build's run
const double kLongestPass = 1.3; // a send that waits out its 1 s limit, pause and read-back

struct Fault {
    const char *name;
    std::vector<std::string> plug_options;
    int compare_errors; // -1: at least one, how many depends on who reads first
    int sends_fail_from = 0;
    int bytes_on_line = -1; // -1: every pass's byte
    int passes = kPasses;   // kPasses (the short build) or kLongPasses
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

const Fault kFaults[] = {
    // Byte 5 gets no echo because the far end goes; every later send and read-back fails.
    {"device_vanishes", {"--hangup", "5"}, kPasses - 4, 6, 5},
    // The port takes every byte and sends none (a UART whose output another program holds).
    {"output_held", {"--hold-output"}, kPasses, 0, 0},
    {"byte_dropped", {"--drop", "6"}, 1},
    {"byte_corrupted", {"--corrupt", "6"}, 1},
    {"byte_doubled", {"--double", "6"}, 1},
    // Missing in its own pass, then an extra byte in the next one.
    {"echo_late", {"--late", "6"}, 2},
    {"noise_burst", {"--noise", "6"}, 1},
    {"port_held_by_another_reader", {"--steal"}, -1},
    // Both readers wake for each echo; when the other one takes it, the run must not wait for
    // a byte that will never come. Who reads first is a race: the long run makes sure the
    // other reader wins some.
    {"another_reader_and_late_echoes", {"--steal", "--delay", "150"}, -1, 0, -1, kLongPasses},
};

class Faulty : public testing::TestWithParam<Fault> {};

TEST_P(Faulty, RunEndsCountedAndNotPassed) {
    const Fault &f = GetParam();
    const char *program = f.passes == kPasses ? LOOPBACK_TEST_SHORT : LOOPBACK_TEST_PTY;
    Outcome outcome = run_plugged(program, f.plug_options, {"-l"});

    int compare_errors = f.compare_errors;
    if (compare_errors < 0) {
        size_t at = outcome.out.rfind("Compare errors: ");
        compare_errors = at == std::string::npos ? 0 : atoi(outcome.out.c_str() + at + 16);
        EXPECT_GE(compare_errors, 1);
    }
    EXPECT_EQ(outcome.out, verbose_log(f.passes, compare_errors, f.sends_fail_from));
    EXPECT_EQ(outcome.status, 254);
    EXPECT_EQ(line_carried(), pattern(f.bytes_on_line < 0 ? f.passes : f.bytes_on_line))
        << "the pattern, in order, each once";
    EXPECT_LT(outcome.seconds, f.passes * kLongestPass + 2);
    EXPECT_LT(outcome.cpu_seconds, 0.5 * outcome.seconds + 0.5) << "the run spun";
}

INSTANTIATE_TEST_SUITE_P(Line, Faulty, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault> &info) { return info.param.name; });

// The processes other than this one that hold path open.
std::vector<std::string> holders_of(const std::string &path) {
    std::vector<std::string> holders;
    const std::string self = std::to_string(getpid());
    DIR *proc = opendir("/proc");
    while (struct dirent *process = proc ? readdir(proc) : nullptr) {
        std::string pid = process->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
            continue;
        }
        DIR *fds = opendir(("/proc/" + pid + "/fd").c_str());
        while (struct dirent *fd = fds ? readdir(fds) : nullptr) {
            char target[4096];
            std::string link = "/proc/" + pid + "/fd/" + fd->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
                holders.push_back(pid);
            }
        }
        if (fds) {
            closedir(fds);
        }
    }
    if (proc) {
        closedir(proc);
    }
    return holders;
}

TEST(Signals, EndTheRunAtOnceAndLeaveThePortConfigured) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Pty pty;
        unlink(kLink);
        ASSERT_EQ(symlink(pty.slave_path.c_str(), kLink), 0);
        std::string line;
        Outcome outcome;
        {
            EchoPeer peer(pty.master, PlugFaults());
            outcome = run(command(LOOPBACK_TEST_PTY, {"-l"}), 500, signal);
            line = peer.stop();
        }
        unlink(kLink);

        EXPECT_EQ(outcome.status, 128 + signal);
        EXPECT_LT(outcome.seconds, 2.5) << "a whole run takes 4 s; the signal must end it at once";
        EXPECT_EQ(outcome.out.find("Test is"), std::string::npos);
        EXPECT_GE(line.size(), 1u);
        EXPECT_EQ(line, pattern(static_cast<int>(line.size())));

        struct termios wanted = {};
        struct termios now = {};
        ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
        wanted = now;
        serial_make_raw(&wanted, 9600, 8, 1, PARITY_NONE);
        EXPECT_TRUE(serial_settings_kept(&wanted, &now)) << "the port was not left configured";
        EXPECT_EQ(holders_of(pty.slave_path), std::vector<std::string>())
            << "a process still holds the port";
    }
}

} // namespace
