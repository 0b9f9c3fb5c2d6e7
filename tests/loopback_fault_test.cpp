// loopback_test as a process on a faulty line: every fault ends the run by itself, is counted,
// and never gives "passed". The far end of the pty is the fault injector.
#include "serial_port.h"

#include "fixtures.h"
#include "process.h"
#include "programs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <optional>
#include <signal.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const int kShort = kShortRun.passes;
// The byte each fault hits: one with passes before and after it.
const int kFaultByte = (kShort + 1) / 2;
// The longest a pass can take: a send that waits out its limit, the pause, an echo wait that
// gets nothing (tests/lib/facts.cmake), and 0.1 s for the rest.
const double kLongestPassS = LOOPBACK_FAILING_PASS_MS / 1000.0 + 0.1;

struct Fault {
    const char *name;
    Build program = kShortRun;
    PlugFaults plug = {};
    int compare_errors = 0;
    bool or_more = false;    // compare_errors is the least: how many depends on who reads first
    int sends_fail_from = 0; // every send from this pass on fails (passes count from 1)
    std::optional<int> bytes_on_line = {}; // the pattern's bytes that reach the line, if not all
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

const Fault kFaults[] = {
    // The far end goes as the fault byte arrives: it gets no echo, and every later send and
    // read-back fails.
    {.name = "device_vanishes",
     .plug = {.hangup = kFaultByte},
     .compare_errors = kShort - kFaultByte + 1,
     .sends_fail_from = kFaultByte + 1,
     .bytes_on_line = kFaultByte},
    // The port takes every byte and sends none (a UART whose output another program holds).
    {.name = "output_held",
     .plug = {.output_held = true},
     .compare_errors = kShort,
     .bytes_on_line = 0},
    {.name = "byte_dropped", .plug = {.drop = kFaultByte}, .compare_errors = 1},
    {.name = "byte_corrupted", .plug = {.corrupt = kFaultByte}, .compare_errors = 1},
    {.name = "byte_doubled", .plug = {.doubled = kFaultByte}, .compare_errors = 1},
    // Missing in its own pass, then an extra byte in the next one.
    {.name = "echo_late", .plug = {.late = kFaultByte}, .compare_errors = 2},
    // A burst longer than three reads of the read-back: its pass alone, as the drain reads it
    // all.
    {.name = "noise_burst", .plug = {.noise = kFaultByte}, .compare_errors = 1},
    // From the fault byte on the far end never stops sending: every pass from then on fails,
    // and none is held past its time.
    {.name = "babbling_line",
     .plug = {.babble = kFaultByte},
     .compare_errors = kShort - kFaultByte + 1},
    {.name = "port_held_by_another_reader",
     .plug = {.second_reader = true},
     .compare_errors = 1,
     .or_more = true},
    // Every echo comes halfway through the echo wait, when both readers wait for it; when the
    // other one takes it, the run must not wait for a byte that will never come. Who reads
    // first is a race, which the other reader wins about one pass in four here: the long run
    // makes it win some (in about one run of 8 passes in eight, it wins none; a run in which it
    // wins none runs again).
    {.name = "another_reader_and_late_echoes",
     .program = kLongRun,
     .plug = {.second_reader = true, .delay_ms = LOOPBACK_PAUSE_MS + LOOPBACK_ECHO_WAIT_MS / 2},
     .compare_errors = 1,
     .or_more = true},
};

class Faulty : public testing::TestWithParam<Fault> {};

// The count of a "-l" log's "Compare errors: " line (0 without one).
int compare_errors_of(const std::string &log) {
    size_t at = log.rfind("Compare errors: ");
    return at == std::string::npos ? 0 : atoi(log.c_str() + at + 16);
}

TEST_P(Faulty, RunEndsCountedAndNotPassed) {
    const Fault &f = GetParam();
    Outcome outcome = run_plugged(f.program.file, f.plug, {"-l"});
    // Where a race decides the count, a run in which the other reader won no pass shows nothing
    // of the fault (on a busy machine it may lose every one): it runs again, 5 runs at most.
    for (int run = 1; f.or_more && run < 5 && compare_errors_of(outcome.out) < f.compare_errors;
         run++) {
        outcome = run_plugged(f.program.file, f.plug, {"-l"});
    }

    int compare_errors = f.compare_errors;
    if (f.or_more) {
        compare_errors = compare_errors_of(outcome.out);
        EXPECT_GE(compare_errors, f.compare_errors);
    }
    const int passes = f.program.passes;
    EXPECT_EQ(outcome.out, verbose_log(passes, compare_errors, f.sends_fail_from));
    EXPECT_EQ(outcome.status, 254);
    EXPECT_EQ(line_carried(), pattern(f.bytes_on_line.value_or(passes)))
        << "the pattern, in order, each once";
    EXPECT_LT(outcome.seconds, passes * kLongestPassS + LOOPBACK_CLOSE_LIMIT_S + 1);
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
    // An eighth into a whole run: some passes done, most to come.
    const int kSignalAfterMs = kDefaultRun.passes * LOOPBACK_PAUSE_MS / 8;
    const std::string link = test_link();
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Pty pty;
        unlink(link.c_str());
        ASSERT_EQ(symlink(pty.slave_path.c_str(), link.c_str()), 0);
        std::string line;
        Outcome outcome;
        {
            EchoPeer peer(pty.master, PlugFaults());
            outcome = run(command(kDefaultRun.file, {"-l"}), kSignalAfterMs, signal);
            line = peer.stop();
        }
        unlink(link.c_str());

        EXPECT_EQ(outcome.status, 128 + signal);
        EXPECT_LT(outcome.seconds, kSignalAfterMs / 1000.0 + 2)
            << "the signal must end the run at once";
        EXPECT_EQ(outcome.out.find("Test is"), std::string::npos);
        EXPECT_GE(line.size(), 1u);
        EXPECT_EQ(line, pattern(static_cast<int>(line.size())));

        struct termios wanted = {};
        struct termios now = {};
        ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
        wanted = now;
        serial_make_raw(&wanted, LOOPBACK_BAUD, LOOPBACK_DATA_BITS, LOOPBACK_STOP_BITS,
                        LOOPBACK_PARITY);
        EXPECT_TRUE(serial_settings_kept(&wanted, &now)) << "the port was not left configured";
        EXPECT_EQ(holders_of(pty.slave_path), std::vector<std::string>())
            << "a process still holds the port";
    }
}

} // namespace
