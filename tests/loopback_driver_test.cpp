// The loopback test run in-process against a pty with an echo peer that can misbehave.
#include "loopback.h"

#include "fixtures.h"
#include "layer_hooks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kPasses = 8;

struct Case {
    const char *name;
    PlugFaults plug = {};
    int compare_errors;
    bool output_stopped = false; // the port cannot send at all
    bool floods = false;         // the line sends faster than it is read
    bool one_byte_reads = false; // the driver hands input over byte by byte
    int passes = kPasses;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {.name = "clean_echo", .compare_errors = 0},
    {.name = "no_echo", .plug = {.silent = true}, .compare_errors = kPasses},
    {.name = "one_byte_corrupted", .plug = {.corrupt = 3}, .compare_errors = 1},
    {.name = "one_byte_dropped", .plug = {.drop = 5}, .compare_errors = 1},
    {.name = "one_byte_doubled", .plug = {.doubled = 2}, .compare_errors = 1},
    {.name = "last_byte_doubled", .plug = {.doubled = kPasses}, .compare_errors = 1},
    {.name = "noise_burst", .plug = {.noise = 2}, .compare_errors = 1},
    // A glitch, then the true echo: the read-back finds the wrong byte alone, and the echo
    // behind it must go with it, or every pass from then on reads its predecessor's echo.
    {.name = "wrong_byte_then_the_echo",
     .plug = {.corrupt = 3, .doubled = 3},
     .compare_errors = 1,
     .one_byte_reads = true},
    // From the fourth byte on, every read-back finds far more than its buffer holds waiting,
    // and more coming: each pass from then on fails, and none outlasts its time.
    {.name = "babbling_line", .plug = {.babble = 4}, .compare_errors = kPasses - 3},
    // Every read-back finds its buffer full and more waiting, however much it reads.
    {.name = "line_faster_than_its_reader", .compare_errors = kPasses, .floods = true},
    // Each pass waits out its send limit: two are enough.
    {.name = "output_stopped", .compare_errors = 2, .output_stopped = true, .passes = 2},
};

class LoopbackRun : public testing::TestWithParam<Case> {};

// Each pass asks for its send limit once, its pause once and its echo wait once, and nothing
// longer than the send limit.
void expect_waits_of_each_pass(const RecordedWaits &recorded, int passes) {
    using std::chrono::microseconds;
    const long long limits[] = {LOOPBACK_SEND_LIMIT_S * 1000000LL, LOOPBACK_PAUSE_MS * 1000LL,
                                LOOPBACK_ECHO_WAIT_MS * 1000LL};
    std::map<long long, int> expected;
    for (long long limit : limits) {
        expected[limit] += passes;
    }
    for (const auto &[limit, count] : expected) {
        EXPECT_EQ(recorded.count(microseconds(limit)), count) << "waits of " << limit << " us";
    }
    for (const AskedWait &wait : recorded.waits()) {
        EXPECT_LE(wait.limit.count(), limits[0]) << "a wait longer than the send limit";
    }
}

TEST_P(LoopbackRun, LogsEveryPassAndTheVerdict) {
    const Case &c = GetParam();
    Pty pty;
    if (c.output_stopped) {
        ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
    }
    int descriptors = open_descriptors();
    EchoPeer peer(pty.master, c.plug);
    const char *argv[] = {"loopback_test", "-l", nullptr};

    RecordedWaits recorded;
    std::optional<BabblingTerminals> flood;
    if (c.floods) {
        flood.emplace();
    }
    std::optional<OneByteReads> byte_by_byte;
    if (c.one_byte_reads) {
        byte_by_byte.emplace();
    }
    testing::internal::CaptureStdout();
    int result = loopback_run(2, argv, pty.slave_path.c_str(), c.passes);
    std::string log = testing::internal::GetCapturedStdout();
    byte_by_byte.reset();
    flood.reset();

    expect_waits_of_each_pass(recorded, c.passes);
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
    RecordedWaits recorded;
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    int result = loopback_run(2, argv, pty.slave_path.c_str(), kPasses);
    std::string log = testing::internal::GetCapturedStdout();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    expect_waits_of_each_pass(recorded, kPasses);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(log, verbose_log(kPasses, 0));
    EXPECT_GE(took.count(), kPasses * LOOPBACK_PAUSE_MS / 1000.0) << "the run lost its pauses";
    EXPECT_EQ(peer.stop(), pattern(kPasses));
}

// Bytes that wait unread in the port of pty, as soon as the count is at least least or after
// limit_ms.
int unread_when(const Pty &pty, int least, int limit_ms) {
    int unread = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (ioctl(pty.slave, FIONREAD, &unread) == 0 && unread < least &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return unread;
}

TEST(LoopbackRun, EndlessRunNeverReadsBack) {
    // Every echo of an endless run stays in the port: it is a transmitter only.
    Pty pty;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char *argv[] = {"loopback_test", nullptr};
        loopback_run(1, argv, pty.slave_path.c_str(), 0);
        _exit(0);
    }
    EchoPeer peer(pty.master, PlugFaults());
    unread_when(pty, 4, 10000);
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    std::string line = peer.stop();
    int unread = unread_when(pty, static_cast<int>(line.size()), 2000);
    EXPECT_GE(line.size(), 4u) << "the run did not transmit";
    EXPECT_EQ(line, pattern(static_cast<int>(line.size())));
    EXPECT_EQ(unread, static_cast<int>(line.size())) << "echoes were read back";
}

// What descriptor fd is: the file it is open on, or "closed".
std::string file_of(int fd) {
    char target[4096];
    // Appended: GCC 12 wrongly warns of overlapping copies for "..." + a string here.
    const std::string link = std::string("/proc/self/fd/").append(std::to_string(fd));
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n < 0 ? "closed" : std::string(target, static_cast<size_t>(n));
}

TEST(LoopbackRun, FillsClosedStandardDescriptors) {
    // With standard input, output and error closed, the port must not take one of their
    // numbers: what the C library prints there would go out on the line.
    Pty pty;
    EchoPeer peer(pty.master, PlugFaults());
    std::string during;
    after_next_ready_select([&during] {
        for (int fd = 0; fd <= 2; fd++) {
            during += file_of(fd) + "\n";
        }
    });
    int saved[3];
    for (int fd = 0; fd <= 2; fd++) {
        saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ASSERT_GE(saved[fd], 0);
    }
    for (int fd = 0; fd <= 2; fd++) {
        close(fd);
    }
    const char *argv[] = {"loopback_test", nullptr};
    int result = loopback_run(1, argv, pty.slave_path.c_str(), 1);
    for (int fd = 0; fd <= 2; fd++) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(during, "/dev/null\n/dev/null\n/dev/null\n")
        << "standard input, output and error during the run";
    EXPECT_EQ(peer.stop(), "A");
}

void callers_alarm(int /*signal*/) {}

TEST(LoopbackRun, EndsACloseThatTheDriverHoldsWithinItsLimit) {
    // USB serial drivers hold the last close while output that cannot leave is queued, for
    // 30 s or for ever; the run's timer ends that wait. Output that never leaves, more than the
    // line's rate can send within the close's limit: the layer's own wait for it takes the
    // timer's first signal, and the held close needs another.
    Pty pty;
    EchoPeer peer(pty.master, PlugFaults());
    struct sigaction mine = {};
    mine.sa_handler = callers_alarm;
    mine.sa_flags = SA_RESTART;
    sigemptyset(&mine.sa_mask);
    struct sigaction before;
    ASSERT_EQ(sigaction(SIGALRM, &mine, &before), 0);
    const int queued = LOOPBACK_BAUD / 12 * (LOOPBACK_CLOSE_LIMIT_S + 1);
    std::optional<std::chrono::steady_clock::time_point> close_began;
    fake_output_queue([queued, &close_began] {
        if (!close_began) {
            close_began = std::chrono::steady_clock::now();
        }
        return queued;
    });
    const char *argv[] = {"loopback_test", nullptr};
    auto start = std::chrono::steady_clock::now();
    int result;
    int held;
    bool by_signal;
    {
        HeldCloses closes(10);
        result = loopback_run(1, argv, pty.slave_path.c_str(), 1);
        held = closes.held();
        by_signal = closes.ended_by_signal();
    }
    auto end = std::chrono::steady_clock::now();
    std::chrono::duration<double> took = end - start;
    std::chrono::duration<double> closing = end - close_began.value_or(start);
    fake_output_queue(nullptr);
    struct itimerval left = {};
    getitimer(ITIMER_REAL, &left);
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    struct sigaction now;
    sigaction(SIGALRM, &before, &now);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(held, 1) << "the port's close was not the one held";
    EXPECT_TRUE(by_signal) << "no signal ended the held close: the timer did not repeat";
    EXPECT_TRUE(close_began) << "the close did not ask for the output still queued";
    // The timer's first signal comes at the close's limit, the next a tenth of a second later.
    EXPECT_GE(closing.count(), LOOPBACK_CLOSE_LIMIT_S) << "the close did not wait for its limit";
    EXPECT_LT(closing.count(), LOOPBACK_CLOSE_LIMIT_S + 0.6) << "the close outlasted its limit";
    EXPECT_LT(took.count(), LOOPBACK_CLOSE_LIMIT_S + 4.0) << "the run outlasted its limit";
    EXPECT_EQ(left.it_value.tv_sec + left.it_value.tv_usec + left.it_interval.tv_sec +
                  left.it_interval.tv_usec,
              0)
        << "the timer was left running";
    EXPECT_EQ(now.sa_handler, callers_alarm) << "the caller's SIGALRM action was not restored";
    EXPECT_EQ(now.sa_flags & SA_RESTART, SA_RESTART);
    EXPECT_EQ(peer.stop(), "A");
}

// A one-pass run with -s whose close the driver holds, in a program that left SIGALRM's action
// at its default (the program itself installs no handler): writes what it printed, its result,
// the close it held and the SIGALRM action after it to standard error, and exits with 0.
[[noreturn]] void run_held_close_with_default_alarm_action() {
    signal(SIGALRM, SIG_DFL);
    Pty pty;
    EchoPeer peer(pty.master, PlugFaults());
    const int queued = LOOPBACK_BAUD / 12 * (LOOPBACK_CLOSE_LIMIT_S + 1);
    fake_output_queue([queued] { return queued; });
    const char *argv[] = {"loopback_test", "-s", nullptr};
    int result;
    int held;
    bool by_signal;
    testing::internal::CaptureStdout();
    {
        HeldCloses closes(10);
        result = loopback_run(2, argv, pty.slave_path.c_str(), 1);
        held = closes.held();
        by_signal = closes.ended_by_signal();
    }
    std::string printed = testing::internal::GetCapturedStdout();
    fake_output_queue(nullptr);
    struct sigaction now;
    sigaction(SIGALRM, nullptr, &now);
    std::string line = peer.stop();
    fprintf(stderr, "printed '%s' result %d held %d by signal %d action %s line '%s'\n",
            printed.c_str(), result, held, by_signal ? 1 : 0,
            now.sa_handler == SIG_DFL ? "default" : "changed", line.c_str());
    fflush(stderr);
    _exit(0);
}

TEST(LoopbackRunDeathTest, EndsAHeldCloseWhenSIGALRMHasItsDefaultAction) {
    // The run's timer must end a close the driver holds through a handler of the run's own: with
    // SIGALRM's default action, its first signal would kill the program, and the status digit
    // and the verdict would be lost.
    EXPECT_EXIT(run_held_close_with_default_alarm_action(), testing::ExitedWithCode(0),
                "printed '0' result 0 held 1 by signal 1 action default line 'A'");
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
