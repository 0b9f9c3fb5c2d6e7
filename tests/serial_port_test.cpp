// The serial port layer against a pseudo-terminal, and its settings as pure functions.
#include "serial_port.h"

#include "fixtures.h"
#include "layer_hooks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time this thread has used.
double thread_cpu_seconds() {
    struct rusage usage = {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The waits a timed call asked of select: the first has the call's whole limit, and none reaches
// past it (a margin of 0.25 s for the time from start to the call's own reading of the clock).
void expect_waits_within(const RecordedWaits &recorded, Clock::time_point start,
                         std::chrono::microseconds limit) {
    std::vector<AskedWait> waits = recorded.waits();
    ASSERT_FALSE(waits.empty()) << "the call did not wait";
    EXPECT_EQ(waits.front().limit.count(), limit.count()) << "the first wait was not the limit";
    EXPECT_LE(recorded.last_end_s(start), std::chrono::duration<double>(limit).count() + 0.25)
        << "a wait reached past the call's limit";
}

int open_8n1(const Pty &pty) {
    return serial_open(pty.slave_path.c_str(), 9600, 8, 1, PARITY_NONE);
}

struct termios settings_of(int fd) {
    struct termios settings = {};
    EXPECT_EQ(tcgetattr(fd, &settings), 0);
    return settings;
}

const tcflag_t kFormatBits = CSIZE | PARENB | PARODD | CSTOPB | CMSPAR;

// A port opened by the layer, and another program's descriptor of the same port.
struct SharedPort {
    Pty pty;
    int port = open_8n1(pty);
    int other = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    SharedPort() = default;
    ~SharedPort() {
        close(other);
        serial_close(port);
    }
    SharedPort(const SharedPort &) = delete;
    SharedPort &operator=(const SharedPort &) = delete;
};

// Runs action after delay_ms on a thread that takes no signals (they are for the test's own
// thread), until joined.
class Later {
  public:
    Later(int delay_ms, std::function<void()> action)
        : thread_([delay_ms, action] {
              sigset_t all;
              sigfillset(&all);
              pthread_sigmask(SIG_BLOCK, &all, nullptr);
              std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
              action();
          }) {}
    ~Later() { thread_.join(); }
    Later(const Later &) = delete;
    Later &operator=(const Later &) = delete;

  private:
    std::thread thread_;
};

// A SIGALRM handler installed with SA_RESTART, as a program that links the layer may have, and
// a timer that fires after first_ms and then every every_ms (0: once).
class Alarms {
  public:
    Alarms(int first_ms, int every_ms) {
        struct sigaction action = {};
        action.sa_handler = [](int) { fired = fired + 1; };
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        fired = 0;
        sigaction(SIGALRM, &action, &old_);
        struct itimerval timer = {{every_ms / 1000, every_ms % 1000 * 1000},
                                  {first_ms / 1000, first_ms % 1000 * 1000}};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~Alarms() {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    Alarms(const Alarms &) = delete;
    Alarms &operator=(const Alarms &) = delete;
    static volatile sig_atomic_t fired;

  private:
    struct sigaction old_;
};

volatile sig_atomic_t Alarms::fired = 0;

TEST(SerialOpen, CarriesEveryByteValueUnchangedBothWays) {
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    std::string all;
    for (int value = 0; value < 256; value++) {
        all += static_cast<char>(value);
    }

    ASSERT_EQ(write(pty.master, all.data(), all.size()), 256);
    std::string received;
    char buffer[512];
    int got;
    while (received.size() < all.size() &&
           (got = serial_receive(port, buffer, sizeof buffer, 1000)) > 0) {
        received.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(received, all) << "input was changed on the way in";

    EXPECT_EQ(serial_send(port, all.data(), 256, 1), 256);
    EXPECT_EQ(read_available(pty.master, 1000), all) << "output was changed on the way out";
    EXPECT_EQ(read_available(pty.master, 100), "") << "the port answered by itself";
    serial_close(port);
}

TEST(SerialOpen, LeavesThePortRawAt9600With8N1WhateverAnEarlierUserLeft) {
    // An earlier user (a getty, a terminal program) left the port cooked, echoing, translating,
    // with software and hardware flow control, modem control, other read timing and another
    // rate. (A pty keeps all of this but a cleared receiver.)
    Pty pty;
    struct termios left = settings_of(pty.slave);
    left.c_cflag = (left.c_cflag | CRTSCTS | HUPCL) & ~CLOCAL;
    left.c_iflag |= IXON | IXOFF | IXANY | ICRNL | ISTRIP | INPCK | PARMRK;
    left.c_oflag |= OPOST | ONLCR;
    left.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    left.c_cc[VMIN] = 0;
    left.c_cc[VTIME] = 5;
    cfsetspeed(&left, B1200);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &left), 0);
    ASSERT_EQ(settings_of(pty.slave).c_cflag & (CRTSCTS | CLOCAL), tcflag_t(CRTSCTS))
        << "this pseudo-terminal did not keep the flow control left on it";

    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    struct termios now = settings_of(port);
    EXPECT_EQ(now.c_iflag, tcflag_t(IGNBRK));
    EXPECT_EQ(now.c_oflag, tcflag_t(0));
    EXPECT_EQ(now.c_lflag, tcflag_t(0));
    EXPECT_EQ(now.c_cc[VMIN], 1);
    EXPECT_EQ(now.c_cc[VTIME], 1);
    EXPECT_EQ(now.c_cflag & (CLOCAL | CREAD | CRTSCTS), tcflag_t(CLOCAL | CREAD))
        << "modem control or hardware flow control was left on";
    EXPECT_EQ(now.c_cflag & kFormatBits, tcflag_t(CS8));
    EXPECT_EQ(cfgetospeed(&now), speed_t(B9600));
    EXPECT_EQ(cfgetispeed(&now), speed_t(B9600));
    serial_close(port);
}

TEST(SerialOpen, DiscardsInputThatWaitedBeforeIt) {
    Pty pty;
    ASSERT_EQ(write(pty.master, "stale\n", 6), 6);
    int waiting = 0;
    for (int tries = 0; tries < 100 && waiting < 6; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(ioctl(pty.slave, FIONREAD, &waiting), 0);
    }
    ASSERT_EQ(waiting, 6) << "the stale input never reached the port";

    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    char buffer[16] = {};
    EXPECT_EQ(serial_receive(port, buffer, sizeof buffer, 200), SERIAL_ERR_RX_WAIT)
        << "input from before the open was kept: " << buffer;
    ASSERT_EQ(write(pty.master, "n", 1), 1);
    EXPECT_EQ(serial_receive(port, buffer, sizeof buffer, 1000), 1);
    EXPECT_EQ(buffer[0], 'n') << "input after the open must still arrive";
    serial_close(port);
}

TEST(SerialOpen, NeverBecomesTheControllingTerminal) {
    // A session leader without a terminal, such as a daemon or a program started by init,
    // would otherwise take the port as its terminal, and a hang-up on the line would send it
    // SIGHUP.
    Pty pty;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setsid() < 0) {
            _exit(3);
        }
        int port = open_8n1(pty);
        if (port < 0) {
            _exit(2);
        }
        _exit(tcgetsid(port) < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the open failed";
    EXPECT_NE(WEXITSTATUS(status), 3) << "setsid failed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the port became the session's controlling terminal";
}

TEST(SerialOpen, DescriptorZeroIsAValidHandle) {
    // A program that closed its standard input gets the port as descriptor 0.
    Pty pty;
    int input = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(input, 0);
    close(0);
    int port = open_8n1(pty);
    EXPECT_EQ(port, 0);
    if (port == 0) {
        EXPECT_EQ(serial_send(port, "A", 1, 1), 1);
        EXPECT_EQ(read_available(pty.master, 1000), "A");
        ASSERT_EQ(write(pty.master, "b", 1), 1);
        char byte = 0;
        EXPECT_EQ(serial_receive(port, &byte, 1, 1000), 1);
        EXPECT_EQ(byte, 'b');
        EXPECT_EQ(serial_close(port), 0);
        EXPECT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 was not closed";
    } else if (port > 0) {
        serial_close(port);
    }
    ASSERT_EQ(dup2(input, 0), 0);
    close(input);
}

struct RateCase {
    const char *name;
    int baud;
    speed_t speed;
};

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.name; }

const RateCase kRateCases[] = {
    {.name = "baud_300", .baud = 300, .speed = B300},
    {.name = "baud_600", .baud = 600, .speed = B600},
    {.name = "baud_1200", .baud = 1200, .speed = B1200},
    {.name = "baud_2400", .baud = 2400, .speed = B2400},
    {.name = "baud_4800", .baud = 4800, .speed = B4800},
    {.name = "baud_9600", .baud = 9600, .speed = B9600},
    {.name = "baud_19200", .baud = 19200, .speed = B19200},
    {.name = "baud_38400", .baud = 38400, .speed = B38400},
    {.name = "baud_57600", .baud = 57600, .speed = B57600},
    {.name = "baud_115200", .baud = 115200, .speed = B115200},
    // A rate not in the layer's table gives 9600.
    {.name = "unlisted_9601", .baud = 9601, .speed = B9600},
    {.name = "unlisted_14400", .baud = 14400, .speed = B9600},
    {.name = "unlisted_230400", .baud = 230400, .speed = B9600},
    {.name = "unlisted_0", .baud = 0, .speed = B9600},
    {.name = "unlisted_minus_1", .baud = -1, .speed = B9600},
    {.name = "unlisted_INT_MAX", .baud = INT_MAX, .speed = B9600},
};

class SerialOpenRate : public testing::TestWithParam<RateCase> {};

TEST_P(SerialOpenRate, SetsTheRateFromTheTable) {
    const RateCase &rate = GetParam();
    Pty pty;
    // Start from another rate, so that a rate left untouched cannot pass.
    struct termios other = settings_of(pty.slave);
    cfsetspeed(&other, rate.speed == B1200 ? B2400 : B1200);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &other), 0);

    int port = serial_open(pty.slave_path.c_str(), rate.baud, 8, 1, PARITY_NONE);
    ASSERT_GE(port, 0);
    struct termios now = settings_of(port);
    EXPECT_EQ(cfgetospeed(&now), rate.speed);
    EXPECT_EQ(cfgetispeed(&now), rate.speed);
    serial_close(port);
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialOpenRate, testing::ValuesIn(kRateCases),
                         [](const testing::TestParamInfo<RateCase> &info) {
                             return info.param.name;
                         });

TEST(SerialOpen, HandleIsNonBlockingAndCloseOnExec) {
    // Non-blocking, so that no read or write outlasts a transfer's limit; close-on-exec, so that
    // the port does not leak into programs the caller starts.
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    EXPECT_NE(fcntl(port, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(port, F_GETFD) & FD_CLOEXEC, 0);
    serial_close(port);
}

// A pty keeps CSTOPB, PARODD and CMSPAR (not PARENB or the character size). CMSPAR left behind
// would turn the parity asked for into mark or space parity.
const tcflag_t kKeptByAPty = CSTOPB | PARODD | CMSPAR;

struct LeftFormatCase {
    const char *name;
    int stop_bits = 1;
    tcflag_t left;         // of the kept bits, those set before the open
    tcflag_t expected = 0; // of the format bits, those set after it besides CS8
};

void PrintTo(const LeftFormatCase &c, std::ostream *os) { *os << c.name; }

const LeftFormatCase kLeftFormatCases[] = {
    {.name = "one_stop_bit_left_two_stop_bits_and_odd", .left = CSTOPB | PARODD},
    {.name = "stop_bits_0_left_two_stop_bits", .stop_bits = 0, .left = CSTOPB},
    {.name = "stop_bits_3_left_two_stop_bits", .stop_bits = 3, .left = CSTOPB},
    {.name = "two_stop_bits_left_nothing", .stop_bits = 2, .left = 0, .expected = CSTOPB},
    {.name = "two_stop_bits_left_two_stop_bits_and_odd",
     .stop_bits = 2,
     .left = CSTOPB | PARODD,
     .expected = CSTOPB},
    {.name = "one_stop_bit_left_mark_or_space", .left = CMSPAR},
    {.name = "one_stop_bit_left_all_kept_bits", .left = kKeptByAPty},
};

class SerialOpenLeftFormat : public testing::TestWithParam<LeftFormatCase> {};

TEST_P(SerialOpenLeftFormat, ClearsStopBitsAndParityLeftByAnEarlierUser) {
    const LeftFormatCase &c = GetParam();
    Pty pty;
    struct termios left = settings_of(pty.slave);
    left.c_cflag = (left.c_cflag & ~kKeptByAPty) | c.left;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &left), 0);
    tcflag_t now_left = settings_of(pty.slave).c_cflag & kKeptByAPty;
    if ((c.left & CMSPAR) && !(now_left & CMSPAR)) {
        // qemu-user's termios translation knows no CMSPAR; the boards test it on UARTs.
        GTEST_SKIP() << "this pseudo-terminal does not keep CMSPAR";
    }
    ASSERT_EQ(now_left, c.left);

    int port = serial_open(pty.slave_path.c_str(), 9600, 8, c.stop_bits, PARITY_NONE);
    ASSERT_GE(port, 0);
    EXPECT_EQ(settings_of(port).c_cflag & kFormatBits, CS8 | c.expected);
    serial_close(port);
}

INSTANTIATE_TEST_SUITE_P(Left, SerialOpenLeftFormat, testing::ValuesIn(kLeftFormatCases),
                         [](const testing::TestParamInfo<LeftFormatCase> &info) {
                             return info.param.name;
                         });

struct FormatCase {
    const char *name;
    int data_bits = 8, stop_bits = 1, parity = PARITY_NONE;
    tcflag_t expected;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

const FormatCase kFormatCases[] = {
    {.name = "data_bits_5", .data_bits = 5, .expected = CS5},
    {.name = "data_bits_6", .data_bits = 6, .expected = CS6},
    {.name = "data_bits_7", .data_bits = 7, .expected = CS7},
    {.name = "data_bits_8", .data_bits = 8, .expected = CS8},
    {.name = "data_bits_9", .data_bits = 9, .expected = CS8},
    {.name = "data_bits_0", .data_bits = 0, .expected = CS8},
    {.name = "stop_bits_2", .stop_bits = 2, .expected = CS8 | CSTOPB},
    {.name = "stop_bits_0", .stop_bits = 0, .expected = CS8},
    {.name = "stop_bits_3", .stop_bits = 3, .expected = CS8},
    {.name = "odd_parity", .parity = PARITY_ODD, .expected = CS8 | PARENB | PARODD},
    {.name = "even_parity", .parity = PARITY_EVEN, .expected = CS8 | PARENB},
    {.name = "parity_3", .parity = 3, .expected = CS8},
    {.name = "parity_minus_1", .parity = -1, .expected = CS8},
    {.name = "data_bits_7_stop_bits_2_even_parity",
     .data_bits = 7,
     .stop_bits = 2,
     .parity = PARITY_EVEN,
     .expected = CS7 | CSTOPB | PARENB},
};

// Every format is worked out from a record left at 5 data bits, odd parity and two stop bits,
// and from a cleared one: nothing of the old format may survive.
class SerialMakeRawFormat : public testing::TestWithParam<FormatCase> {
  protected:
    static void expect_format_from(tcflag_t start) {
        const FormatCase &f = GetParam();
        struct termios settings = {};
        settings.c_cflag = start | HUPCL;
        settings.c_iflag = ICRNL | IXON | ISTRIP | INPCK;
        settings.c_oflag = OPOST | ONLCR;
        settings.c_lflag = ICANON | ECHO | ISIG;
        EXPECT_EQ(serial_make_raw(&settings, 9600, f.data_bits, f.stop_bits, f.parity), 0);
        EXPECT_EQ(settings.c_cflag & kFormatBits, f.expected);
        EXPECT_EQ(settings.c_cflag & (CLOCAL | CREAD | CRTSCTS | HUPCL),
                  tcflag_t(CLOCAL | CREAD | HUPCL));
        EXPECT_EQ(settings.c_iflag, tcflag_t(IGNBRK));
        EXPECT_EQ(settings.c_oflag, tcflag_t(0));
        EXPECT_EQ(settings.c_lflag, tcflag_t(0));
    }
};

TEST_P(SerialMakeRawFormat, FromAClearedRecord) { expect_format_from(0); }

TEST_P(SerialMakeRawFormat, FromAnotherFormat) {
    expect_format_from(CS5 | PARENB | PARODD | CSTOPB | CMSPAR);
}

INSTANTIATE_TEST_SUITE_P(Formats, SerialMakeRawFormat, testing::ValuesIn(kFormatCases),
                         [](const testing::TestParamInfo<FormatCase> &info) {
                             return info.param.name;
                         });

struct KeptCase {
    const char *name;
    void (*apply)(struct termios *);
    int kept = 0; // 1: nothing the open sets was changed
};

void PrintTo(const KeptCase &c, std::ostream *os) { *os << c.name; }

const KeptCase kKeptCases[] = {
    {.name = "nothing", .apply = [](struct termios *) {}, .kept = 1},
    {.name = "HUPCL_not_set_by_open",
     .apply = [](struct termios *t) { t->c_cflag |= HUPCL; },
     .kept = 1},
    {.name = "VINTR_not_set_by_open",
     .apply = [](struct termios *t) { t->c_cc[VINTR] = 3; },
     .kept = 1},
    {.name = "character_size",
     .apply = [](struct termios *t) { t->c_cflag = (t->c_cflag & ~CSIZE) | CS7; }},
    {.name = "parity", .apply = [](struct termios *t) { t->c_cflag |= PARENB; }},
    {.name = "odd_parity", .apply = [](struct termios *t) { t->c_cflag |= PARODD; }},
    {.name = "mark_or_space_parity", .apply = [](struct termios *t) { t->c_cflag |= CMSPAR; }},
    {.name = "stop_bits", .apply = [](struct termios *t) { t->c_cflag |= CSTOPB; }},
    {.name = "receiver", .apply = [](struct termios *t) { t->c_cflag &= ~CREAD; }},
    {.name = "modem_lines", .apply = [](struct termios *t) { t->c_cflag &= ~CLOCAL; }},
    {.name = "hardware_flow_control", .apply = [](struct termios *t) { t->c_cflag |= CRTSCTS; }},
    {.name = "output_speed", .apply = [](struct termios *t) { cfsetospeed(t, B4800); }},
    {.name = "input_speed", .apply = [](struct termios *t) { cfsetispeed(t, B4800); }},
    {.name = "input_flags", .apply = [](struct termios *t) { t->c_iflag |= IXON; }},
    {.name = "output_flags", .apply = [](struct termios *t) { t->c_oflag |= OPOST; }},
    {.name = "local_flags", .apply = [](struct termios *t) { t->c_lflag |= ECHO; }},
    {.name = "VMIN", .apply = [](struct termios *t) { t->c_cc[VMIN] = 0; }},
    {.name = "VTIME", .apply = [](struct termios *t) { t->c_cc[VTIME] = 0; }},
};

class SerialSettingsKept : public testing::TestWithParam<KeptCase> {};

TEST_P(SerialSettingsKept, NoticesEveryFieldTheDriverDidNotKeep) {
    const KeptCase &c = GetParam();
    struct termios wanted = {};
    serial_make_raw(&wanted, 9600, 8, 1, PARITY_NONE);
    struct termios applied = wanted;
    c.apply(&applied);
    EXPECT_EQ(serial_settings_kept(&wanted, &applied), c.kept) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Changed, SerialSettingsKept, testing::ValuesIn(kKeptCases),
                         [](const testing::TestParamInfo<KeptCase> &info) {
                             return info.param.name;
                         });

// What a failed open is given: nodes the test makes, and a pty.
enum class Node { missing, none, root, symlink_loop, too_long, dev_null, fifo, regular_file, pty };

struct OpenFailureCase {
    const char *name;
    Node path;
    int data_bits = 8, parity = PARITY_NONE;
    TerminalCall failing = TerminalCall::none; // a terminal call that fails during the open,
    int failing_call = 1;                      // and which of its calls (from 1)
    int expected;
};

void PrintTo(const OpenFailureCase &c, std::ostream *os) { *os << c.name; }

const OpenFailureCase kOpenFailureCases[] = {
    {.name = "missing_node", .path = Node::missing, .expected = SERIAL_ERR_OPEN},
    {.name = "no_path", .path = Node::none, .expected = SERIAL_ERR_OPEN},
    {.name = "directory", .path = Node::root, .expected = SERIAL_ERR_OPEN},
    {.name = "symlink_loop", .path = Node::symlink_loop, .expected = SERIAL_ERR_OPEN},
    {.name = "path_of_5000_characters", .path = Node::too_long, .expected = SERIAL_ERR_OPEN},
    {.name = "not_a_terminal", .path = Node::dev_null, .expected = SERIAL_ERR_FLUSH},
    {.name = "FIFO", .path = Node::fifo, .expected = SERIAL_ERR_FLUSH},
    {.name = "regular_file", .path = Node::regular_file, .expected = SERIAL_ERR_FLUSH},
    // A pty takes tcsetattr but keeps 8 data bits and no parity whatever is asked.
    {.name = "data_bits_5_not_kept",
     .path = Node::pty,
     .data_bits = 5,
     .expected = SERIAL_ERR_CONFIG},
    {.name = "data_bits_7_not_kept",
     .path = Node::pty,
     .data_bits = 7,
     .expected = SERIAL_ERR_CONFIG},
    {.name = "even_parity_not_kept",
     .path = Node::pty,
     .parity = PARITY_EVEN,
     .expected = SERIAL_ERR_CONFIG},
    {.name = "odd_parity_not_kept",
     .path = Node::pty,
     .parity = PARITY_ODD,
     .expected = SERIAL_ERR_CONFIG},
    // A driver that fails to read or to apply the settings.
    {.name = "settings_unreadable",
     .path = Node::pty,
     .failing = TerminalCall::tcgetattr,
     .expected = SERIAL_ERR_CONFIG},
    {.name = "settings_refused",
     .path = Node::pty,
     .failing = TerminalCall::tcsetattr,
     .expected = SERIAL_ERR_CONFIG},
    {.name = "settings_not_read_back",
     .path = Node::pty,
     .failing = TerminalCall::tcgetattr,
     .failing_call = 2,
     .expected = SERIAL_ERR_CONFIG},
};

// The nodes carry the process's number: ctest may run rows side by side, each in a process of
// its own.
class SerialOpenFailure : public testing::TestWithParam<OpenFailureCase> {
  protected:
    void SetUp() override {
        unlink(fifo_.c_str());
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        ASSERT_TRUE(std::ofstream(file_) << "not a port");
        unlink(loop_.c_str());
        ASSERT_EQ(symlink(loop_.c_str(), loop_.c_str()), 0);
    }
    void TearDown() override {
        unlink(fifo_.c_str());
        unlink(file_.c_str());
        unlink(loop_.c_str());
    }

    const char *path_of(Node node) const {
        switch (node) {
        case Node::missing:
            return missing_.c_str();
        case Node::none:
            return nullptr;
        case Node::root:
            return "/";
        case Node::symlink_loop:
            return loop_.c_str();
        case Node::too_long:
            return too_long_.c_str();
        case Node::dev_null:
            return "/dev/null";
        case Node::fifo:
            return fifo_.c_str();
        case Node::regular_file:
            return file_.c_str();
        case Node::pty:
            return pty_.slave_path.c_str();
        }
        return nullptr;
    }

  private:
    Pty pty_;
    const std::string dir_ = testing::TempDir();
    const std::string pid_ = std::to_string(getpid());
    const std::string missing_ = dir_ + "no_such_tty_" + pid_;
    const std::string fifo_ = dir_ + "serial_fifo_" + pid_;
    const std::string file_ = dir_ + "serial_file_" + pid_;
    const std::string loop_ = dir_ + "serial_loop_" + pid_;
    // Appended: GCC 12 wrongly warns of overlapping copies for "/" + a string in a member.
    const std::string too_long_ = std::string("/").append(4999, 'x');
};

TEST_P(SerialOpenFailure, FailuresReturnTheirCodeAndLeaveNothingOpen) {
    const OpenFailureCase &c = GetParam();
    int before = open_descriptors();
    {
        FailingCall failing(c.failing, c.failing_call);
        EXPECT_EQ(serial_open(path_of(c.path), 9600, c.data_bits, 1, c.parity), c.expected)
            << c.name;
    }
    EXPECT_EQ(open_descriptors(), before) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Fails, SerialOpenFailure, testing::ValuesIn(kOpenFailureCases),
                         [](const testing::TestParamInfo<OpenFailureCase> &info) {
                             return info.param.name;
                         });

TEST(SerialClose, RefusesNegativeHandlesAndClosesOthers) {
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    EXPECT_EQ(serial_close(-1), SERIAL_ERR_HANDLE);
    EXPECT_EQ(serial_close(INT_MIN), SERIAL_ERR_HANDLE);
    EXPECT_EQ(serial_close(port), 0);
    EXPECT_EQ(serial_close(port), 0) << "a second close still returns 0";
}

TEST(SerialClose, DeliversEverythingSentRightBeforeIt) {
    // The far end reads only after the close: whatever the port took must still reach it.
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    const std::string block(100000, 'x');
    size_t sent = 0;
    for (int result = 1; result > 0 && sent < block.size(); sent += static_cast<size_t>(result)) {
        result = serial_send(port, block.data() + sent, static_cast<int>(block.size() - sent), 0);
        if (result < 0) {
            break;
        }
    }
    ASSERT_GT(sent, 1000u);
    EXPECT_EQ(serial_close(port), 0);
    EXPECT_EQ(read_available(pty.master, 1000).size(), sent) << "the close lost output";
}

// Sends all of block to port; returns whether the port took it.
bool send_all(int port, const std::string &block) {
    size_t sent = 0;
    while (sent < block.size()) {
        int result =
            serial_send(port, block.data() + sent, static_cast<int>(block.size() - sent), 1);
        if (result < 0) {
            return false;
        }
        sent += static_cast<size_t>(result);
    }
    return true;
}

// A close whose output the driver reports still queued (TIOCOUTQ is faked). What the port took
// before the close waits unread at the far end; discarding the port's output drops what a
// pseudo-terminal holds beyond its far end's line buffer.
struct CloseCase {
    const char *name;
    int baud;
    int queued;
    std::optional<int> leaves_after_ms = {};   // the queue empties then; if not set, never
    std::optional<int> last_byte_from_ms = {}; // from then until it empties, one byte is left
    double at_least_s, at_most_s;              // the close's wait
    bool delivered;
    bool sleeps_refused = false; // as a kernel without its 32-bit time calls refuses them
};

void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

// 96 bytes of 12 bits need 0.12 s at 9600 and 0.96 s at 1200, and the margin is 0.1 s.
const CloseCase kCloseCases[] = {
    {.name = "never_leaves_9600",
     .baud = 9600,
     .queued = 96,
     .at_least_s = 0.2,
     .at_most_s = 2.0,
     .delivered = false},
    {.name = "never_leaves_1200",
     .baud = 1200,
     .queued = 96,
     .at_least_s = 1.0,
     .at_most_s = 3.0,
     .delivered = false},
    {.name = "leaves_in_its_time_1200",
     .baud = 1200,
     .queued = 96,
     .leaves_after_ms = 400,
     .at_least_s = 0.4,
     .at_most_s = 0.9,
     .delivered = true},
    // 96 bytes need 0.01 s at 115200: the fastest rate must not be given the slowest's time.
    {.name = "never_leaves_115200",
     .baud = 115200,
     .queued = 96,
     .at_least_s = 0.1,
     .at_most_s = 2.0,
     .delivered = false},
    {.name = "leaves_gradually_to_its_last_byte_1200",
     .baud = 1200,
     .queued = 96,
     .leaves_after_ms = 400,
     .last_byte_from_ms = 200,
     .at_least_s = 0.4,
     .at_most_s = 0.9,
     .delivered = true},
    {.name = "nothing_queued",
     .baud = 9600,
     .queued = 0,
     .at_least_s = 0.0,
     .at_most_s = 0.5,
     .delivered = true},
    {.name = "never_leaves_9600_sleeps_refused",
     .baud = 9600,
     .queued = 96,
     .at_least_s = 0.2,
     .at_most_s = 2.0,
     .delivered = false,
     .sleeps_refused = true},
    {.name = "leaves_in_its_time_1200_sleeps_refused",
     .baud = 1200,
     .queued = 96,
     .leaves_after_ms = 400,
     .at_least_s = 0.4,
     .at_most_s = 0.9,
     .delivered = true,
     .sleeps_refused = true},
};

class SerialCloseDrain : public testing::TestWithParam<CloseCase> {};

TEST_P(SerialCloseDrain, GivesQueuedOutputItsTimeThenDiscardsWhatCannotLeave) {
    const CloseCase &c = GetParam();
    const std::string block(8192, 'x'); // more than the far end's line buffer holds
    Pty pty;
    int port = serial_open(pty.slave_path.c_str(), c.baud, 8, 1, PARITY_NONE);
    ASSERT_GE(port, 0);
    ASSERT_TRUE(send_all(port, block));
    auto start = Clock::now();
    fake_output_queue([&] {
        double ms = seconds_since(start) * 1000;
        if (c.leaves_after_ms && ms >= *c.leaves_after_ms) {
            return 0;
        }
        if (c.last_byte_from_ms && ms >= *c.last_byte_from_ms) {
            return 1;
        }
        if (c.last_byte_from_ms) { // leaving byte by byte until then
            return c.queued - static_cast<int>((c.queued - 1) * ms / *c.last_byte_from_ms);
        }
        return c.queued;
    });
    double cpu_before = thread_cpu_seconds();
    {
        std::optional<RefusedSleeps> refused;
        if (c.sleeps_refused) {
            refused.emplace(ENOSYS);
        }
        EXPECT_EQ(serial_close(port), 0);
    }
    double cpu = thread_cpu_seconds() - cpu_before;
    double waited = seconds_since(start);
    fake_output_queue(nullptr);
    EXPECT_LT(cpu, 0.5 * waited + 0.05) << "the close spun while it waited";
    EXPECT_GE(waited, c.at_least_s) << "the close did not give the output its time";
    EXPECT_LT(waited, c.at_most_s) << "the close waited longer than the output needs";
    size_t arrived = read_available(pty.master, 500).size();
    if (c.delivered) {
        EXPECT_EQ(arrived, block.size()) << "output was discarded";
    } else {
        EXPECT_LT(arrived, block.size()) << "output that could not leave was kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Queued, SerialCloseDrain, testing::ValuesIn(kCloseCases),
                         [](const testing::TestParamInfo<CloseCase> &info) {
                             return info.param.name;
                         });

// As it ends the driver's own wait in close: a program bounds its close with a timer whose
// signals come every so often (one that comes between two of the wait's pauses is missed).
// The parameter: whether the sleep calls are refused.
class SerialCloseSignal : public testing::TestWithParam<bool> {};

TEST_P(SerialCloseSignal, ASignalEndsTheWaitForOutput) {
    Pty pty;
    int port = serial_open(pty.slave_path.c_str(), 300, 8, 1, PARITY_NONE);
    ASSERT_GE(port, 0);
    fake_output_queue([] { return 100; }); // 4 s at 300 bits per second
    auto start = Clock::now();
    {
        std::optional<RefusedSleeps> refused;
        if (GetParam()) {
            refused.emplace(ENOSYS);
        }
        Alarms alarms(200, 50);
        EXPECT_EQ(serial_close(port), 0);
    }
    double waited = seconds_since(start);
    fake_output_queue(nullptr);
    EXPECT_GE(waited, 0.15) << "the close did not wait for the signal";
    EXPECT_LT(waited, 2.0) << "the close waited on after the signal";
}

INSTANTIATE_TEST_SUITE_P(Sleeps, SerialCloseSignal, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "refused" : "answered";
                         });

struct BadArgumentCase {
    const char *name;
    std::optional<int> handle = {}; // if not set, the port
    bool buffer = true;             // false: no buffer
    int length = 1, timeout = 1;
};

void PrintTo(const BadArgumentCase &c, std::ostream *os) { *os << c.name; }

const BadArgumentCase kBadArgumentCases[] = {
    {.name = "no_buffer", .buffer = false},
    {.name = "length_0", .length = 0},
    {.name = "length_minus_1", .length = -1},
    {.name = "negative_limit", .timeout = -1},
    {.name = "handle_minus_1", .handle = -1},
    {.name = "handle_FD_SETSIZE", .handle = FD_SETSIZE},
    {.name = "handle_INT_MAX", .handle = INT_MAX},
    {.name = "handle_INT_MIN", .handle = INT_MIN},
};

class SerialTransferBadArgument : public testing::TestWithParam<BadArgumentCase> {};

TEST_P(SerialTransferBadArgument, BadArgumentsAreRefusedBeforeTheLine) {
    const BadArgumentCase &c = GetParam();
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    char byte = 'A';
    int handle = c.handle.value_or(port);
    char *buffer = c.buffer ? &byte : nullptr;
    ASSERT_EQ(write(pty.master, "z", 1), 1); // input that a wrongly accepted receive would take
    EXPECT_EQ(serial_send(handle, buffer, c.length, c.timeout), SERIAL_ERR_ARGS) << c.name;
    EXPECT_EQ(serial_receive(handle, buffer, c.length, c.timeout), SERIAL_ERR_ARGS) << c.name;
    EXPECT_EQ(read_available(pty.master, 100), "") << "a refused send reached the line";
    EXPECT_EQ(serial_receive(port, &byte, 1, 1000), 1);
    EXPECT_EQ(byte, 'z') << "a refused receive took input";
    serial_close(port);
}

INSTANTIATE_TEST_SUITE_P(Refused, SerialTransferBadArgument, testing::ValuesIn(kBadArgumentCases),
                         [](const testing::TestParamInfo<BadArgumentCase> &info) {
                             return info.param.name;
                         });

// A port on a high descriptor, as a program that links the layer with many files open gets one:
// every descriptor below FD_SETSIZE fits a descriptor set and must send and receive.
struct HighHandleCase {
    const char *name;
    int handle;
};

void PrintTo(const HighHandleCase &c, std::ostream *os) { *os << c.name; }

const HighHandleCase kHighHandleCases[] = {
    {.name = "handle_64", .handle = 64},
    {.name = "handle_100", .handle = 100},
    {.name = "handle_512", .handle = 512},
    {.name = "handle_FD_SETSIZE_minus_1", .handle = FD_SETSIZE - 1},
};

class SerialTransferHighHandle : public testing::TestWithParam<HighHandleCase> {};

TEST_P(SerialTransferHighHandle, EveryHandleThatFitsADescriptorSetMovesBytes) {
    const HighHandleCase &c = GetParam();
    struct rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const struct rlimit saved = limit;
    if (limit.rlim_cur <= rlim_t(c.handle)) {
        ASSERT_GT(limit.rlim_max, rlim_t(c.handle)) << "no descriptor this high can be opened";
        limit.rlim_cur = rlim_t(c.handle) + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    ASSERT_EQ(fcntl(c.handle, F_GETFD), -1) << "descriptor " << c.handle << " is in use";
    ASSERT_EQ(dup2(port, c.handle), c.handle);
    close(port);

    EXPECT_EQ(serial_send(c.handle, "A", 1, 1), 1);
    EXPECT_EQ(read_available(pty.master, 1000), "A") << "the send did not reach the line";
    ASSERT_EQ(write(pty.master, "z", 1), 1);
    char byte = 0;
    EXPECT_EQ(serial_receive(c.handle, &byte, 1, 1000), 1);
    EXPECT_EQ(byte, 'z');
    EXPECT_EQ(serial_close(c.handle), 0);
    EXPECT_EQ(fcntl(c.handle, F_GETFD), -1) << "the port was not closed";
    setrlimit(RLIMIT_NOFILE, &saved);
}

INSTANTIATE_TEST_SUITE_P(Fits, SerialTransferHighHandle, testing::ValuesIn(kHighHandleCases),
                         [](const testing::TestParamInfo<HighHandleCase> &info) {
                             return info.param.name;
                         });

// Descriptors that are not a port, made by the test.
enum class Descriptor { closed, empty_pipe_read, empty_pipe_write, ended_pipe_read, file };

struct NotAPortCase {
    const char *name;
    Descriptor handle;
    int sent, received; // results of a send and a receive, both with limit 0
};

void PrintTo(const NotAPortCase &c, std::ostream *os) { *os << c.name; }

const NotAPortCase kNotAPortCases[] = {
    {.name = "closed_descriptor",
     .handle = Descriptor::closed,
     .sent = SERIAL_ERR_TX_WAIT,
     .received = SERIAL_ERR_RX_WAIT},
    {.name = "pipe_read_end_empty",
     .handle = Descriptor::empty_pipe_read,
     .sent = SERIAL_ERR_TX_WAIT,
     .received = SERIAL_ERR_RX_WAIT},
    {.name = "pipe_write_end",
     .handle = Descriptor::empty_pipe_write,
     .sent = 1,
     .received = SERIAL_ERR_RX_WAIT},
    {.name = "pipe_read_end_writer_gone",
     .handle = Descriptor::ended_pipe_read,
     .sent = SERIAL_ERR_TX_WAIT,
     .received = SERIAL_ERR_RX_READ},
    {.name = "regular_file_at_its_end",
     .handle = Descriptor::file,
     .sent = 1,
     .received = SERIAL_ERR_RX_READ},
};

class SerialTransferNotAPort : public testing::TestWithParam<NotAPortCase> {};

TEST_P(SerialTransferNotAPort, DescriptorsThatAreNotAPortGiveTheirCode) {
    const NotAPortCase &c = GetParam();
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    int empty_pipe[2], ended_pipe[2];
    ASSERT_EQ(pipe(empty_pipe), 0);
    ASSERT_EQ(pipe(ended_pipe), 0);
    close(ended_pipe[1]);
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    int closed = dup(port); // the lowest free number, and nothing opens after it is closed
    close(closed);
    int handle = -1;
    switch (c.handle) {
    case Descriptor::closed:
        handle = closed;
        break;
    case Descriptor::empty_pipe_read:
        handle = empty_pipe[0];
        break;
    case Descriptor::empty_pipe_write:
        handle = empty_pipe[1];
        break;
    case Descriptor::ended_pipe_read:
        handle = ended_pipe[0];
        break;
    case Descriptor::file:
        handle = fileno(file);
        break;
    }
    {
        char byte = 'x';
        EXPECT_EQ(serial_send(handle, &byte, 1, 0), c.sent) << c.name;
        EXPECT_EQ(serial_receive(handle, &byte, 1, 0), c.received) << c.name;
    }
    if (c.handle == Descriptor::empty_pipe_write) {
        char byte = 0;
        EXPECT_EQ(read(empty_pipe[0], &byte, 1), 1);
        EXPECT_EQ(byte, 'x') << "the byte sent to the pipe went elsewhere";
    }
    EXPECT_EQ(read_available(pty.master, 100), "") << "a byte reached the line";
    fclose(file);
    close(empty_pipe[0]);
    close(empty_pipe[1]);
    close(ended_pipe[0]);
    serial_close(port);
}

INSTANTIATE_TEST_SUITE_P(NotAPort, SerialTransferNotAPort, testing::ValuesIn(kNotAPortCases),
                         [](const testing::TestParamInfo<NotAPortCase> &info) {
                             return info.param.name;
                         });

TEST(SerialSend, WritesOneByteAtOnceWithAndWithoutAWait) {
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    EXPECT_EQ(serial_send(port, "A", 1, 1), 1);
    EXPECT_EQ(serial_send(port, "B", 1, 0), 1);
    EXPECT_EQ(read_available(pty.master, 1000), "AB");
    serial_close(port);
}

TEST(SerialSend, GivesUpAfterItsLimitWhenOutputCannotDrain) {
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
    auto start = Clock::now();
    {
        RecordedWaits recorded;
        EXPECT_EQ(serial_send(port, "A", 1, 1), SERIAL_ERR_TX_WAIT);
        expect_waits_within(recorded, start, std::chrono::seconds(1));
    }
    double waited = seconds_since(start);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 5.0);
    EXPECT_EQ(serial_send(port, "A", 1, 0), SERIAL_ERR_TX_WAIT) << "a limit of 0 polls once";
    ASSERT_EQ(tcflow(pty.slave, TCOON), 0);
    EXPECT_EQ(read_available(pty.master, 200), "") << "nothing may be written after a wait error";
    serial_close(port);
}

TEST(SerialSend, AnOversizeBlockReturnsByItsLimit) {
    // Nobody reads the line: each send returns by its limit with what the port took, until the
    // port is full and a send gives up at its limit.
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    const std::string block(200000, 'x');
    size_t sent = 0;
    int result = 0;
    for (int call = 0; call < 20 && result != SERIAL_ERR_TX_WAIT; call++) {
        auto start = Clock::now();
        result = serial_send(port, block.data(), static_cast<int>(block.size()), 1);
        double waited = seconds_since(start);
        EXPECT_LT(waited, 3.0);
        if (result == SERIAL_ERR_TX_WAIT) {
            EXPECT_GE(waited, 0.9);
        } else {
            ASSERT_GT(result, 0);
            EXPECT_LT(result, 200000);
            sent += static_cast<size_t>(result);
        }
    }
    EXPECT_EQ(result, SERIAL_ERR_TX_WAIT) << "the port never filled up";
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(read_available(pty.master, 1000).size(), sent)
        << "the far end must get exactly the bytes the sends reported";
    serial_close(port);
}

// Between the readiness report and the write, another program fills the line: the send waits
// for room until its limit.
struct AnotherWriterCase {
    const char *name;
    bool full_before = false;                       // the line is full when the send starts
    std::optional<int> far_end_reads_after_ms = {}; // if not set, never
    bool reads_once = false; // the far end reads once, a little, instead of all there is
    int expected;
};

void PrintTo(const AnotherWriterCase &c, std::ostream *os) { *os << c.name; }

const AnotherWriterCase kAnotherWriterCases[] = {
    {.name = "nobody_reads", .expected = SERIAL_ERR_TX_WAIT},
    {.name = "the_far_end_reads", .far_end_reads_after_ms = 200, .expected = 1},
    // Room comes halfway through the limit and the other writer takes it: the send waits only
    // for the rest of its limit.
    {.name = "room_halfway_taken",
     .full_before = true,
     .far_end_reads_after_ms = 500,
     .reads_once = true,
     .expected = SERIAL_ERR_TX_WAIT},
};

// Writes to fd until the line is full: the port's buffers and the far end's.
void fill_line(int fd) {
    const std::string filler(4096, 'o');
    for (bool wrote = true; wrote;) {
        wrote = false;
        while (write(fd, filler.data(), filler.size()) > 0) {
            wrote = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class SerialSendAnotherWriter : public testing::TestWithParam<AnotherWriterCase> {};

TEST_P(SerialSendAnotherWriter, WaitsOnWhenAnotherWriterFillsTheLineFirst) {
    const AnotherWriterCase &c = GetParam();
    SharedPort line;
    ASSERT_GE(line.port, 0);
    ASSERT_GE(line.other, 0);
    if (c.full_before) {
        fill_line(line.other);
    }
    after_next_ready_select([other = line.other] { fill_line(other); });
    std::string far_end;
    auto start = Clock::now();
    int sent;
    {
        Later reader(c.far_end_reads_after_ms.value_or(0), [&] {
            if (c.far_end_reads_after_ms && c.reads_once) {
                char some[4096];
                ssize_t got = read(line.pty.master, some, sizeof some);
                far_end.assign(some, static_cast<size_t>(std::max<ssize_t>(got, 0)));
            } else if (c.far_end_reads_after_ms) {
                far_end = read_available(line.pty.master, 1000);
            }
        });
        RecordedWaits recorded;
        sent = serial_send(line.port, "A", 1, 1);
        expect_waits_within(recorded, start, std::chrono::seconds(1));
    }
    double waited = seconds_since(start);
    EXPECT_EQ(sent, c.expected);
    EXPECT_LT(waited, 3.0);
    far_end += read_available(line.pty.master, 500);
    EXPECT_GT(far_end.size(), 1u);
    if (c.expected == 1) {
        EXPECT_EQ(far_end.back(), 'A') << "the byte must go out after the other writer's";
    } else {
        EXPECT_GE(waited, 0.9);
        EXPECT_EQ(far_end.find('A'), std::string::npos) << "a failed send wrote its byte";
    }
}

INSTANTIATE_TEST_SUITE_P(FarEnd, SerialSendAnotherWriter, testing::ValuesIn(kAnotherWriterCases),
                         [](const testing::TestParamInfo<AnotherWriterCase> &info) {
                             return info.param.name;
                         });

// Between the readiness report and the read, another program takes the byte: the receive waits
// on for what is left of its limit (not a new one), and takes a byte that comes later.
struct AnotherReaderCase {
    const char *name;
    int taken_after_ms = 0;                     // the byte the other reader takes comes then
    std::optional<int> next_byte_after_ms = {}; // if not set, none
    int expected;
};

void PrintTo(const AnotherReaderCase &c, std::ostream *os) { *os << c.name; }

const AnotherReaderCase kAnotherReaderCases[] = {
    {.name = "nothing_more_comes", .expected = SERIAL_ERR_RX_WAIT},
    {.name = "another_byte_comes", .next_byte_after_ms = 200, .expected = 1},
    {.name = "taken_halfway_nothing_more_comes",
     .taken_after_ms = 500,
     .expected = SERIAL_ERR_RX_WAIT},
};

class SerialReceiveAnotherReader : public testing::TestWithParam<AnotherReaderCase> {};

TEST_P(SerialReceiveAnotherReader, WaitsOnWhenAnotherReaderTakesTheInputFirst) {
    const AnotherReaderCase &c = GetParam();
    SharedPort line;
    ASSERT_GE(line.port, 0);
    ASSERT_GE(line.other, 0);
    char taken = 0;
    after_next_ready_select([other = line.other, &taken] { EXPECT_EQ(read(other, &taken, 1), 1); });
    char buffer[8] = {};
    auto start = Clock::now();
    int got;
    {
        RecordedWaits recorded;
        Later first(c.taken_after_ms, [&] { EXPECT_EQ(write(line.pty.master, "a", 1), 1); });
        Later writer(c.next_byte_after_ms.value_or(0), [&] {
            if (c.next_byte_after_ms) {
                EXPECT_EQ(write(line.pty.master, "b", 1), 1);
            }
        });
        got = serial_receive(line.port, buffer, sizeof buffer, 1000);
        expect_waits_within(recorded, start, std::chrono::seconds(1));
    }
    double waited = seconds_since(start);
    EXPECT_EQ(taken, 'a') << "the other reader did not take the first byte";
    EXPECT_EQ(got, c.expected);
    EXPECT_LT(waited, 3.5);
    if (c.expected == 1) {
        EXPECT_EQ(buffer[0], 'b');
    } else {
        EXPECT_GE(waited, 0.95) << "the receive gave up before its limit";
    }
}

INSTANTIATE_TEST_SUITE_P(Input, SerialReceiveAnotherReader, testing::ValuesIn(kAnotherReaderCases),
                         [](const testing::TestParamInfo<AnotherReaderCase> &info) {
                             return info.param.name;
                         });

// A program that links the layer has a timer with a handler: an interrupted wait goes on for
// what is left of the limit, and still takes what comes.
struct SignalCase {
    const char *name;
    bool send = false;                     // a send to a stopped line, else a receive
    int first_ms;                          // the first signal comes then
    int every_ms = 0;                      // and then every every_ms; 0: only once
    std::optional<int> byte_after_ms = {}; // a byte to receive comes then; if not set, none
    int expected;
    double at_least_s; // the call's wait
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

const SignalCase kSignalCases[] = {
    {.name = "receive_one_signal",
     .first_ms = 50,
     .expected = SERIAL_ERR_RX_WAIT,
     .at_least_s = 0.39},
    {.name = "receive_a_signal_every_30_ms",
     .first_ms = 30,
     .every_ms = 30,
     .expected = SERIAL_ERR_RX_WAIT,
     .at_least_s = 0.39},
    {.name = "receive_a_byte_after_the_signal",
     .first_ms = 50,
     .byte_after_ms = 200,
     .expected = 1,
     .at_least_s = 0.19},
    {.name = "send_one_signal",
     .send = true,
     .first_ms = 50,
     .expected = SERIAL_ERR_TX_WAIT,
     .at_least_s = 0.95},
    {.name = "send_a_signal_every_30_ms",
     .send = true,
     .first_ms = 30,
     .every_ms = 30,
     .expected = SERIAL_ERR_TX_WAIT,
     .at_least_s = 0.95},
};

class SerialTransferSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(SerialTransferSignal, SignalsDoNotCutTheWaitShort) {
    const SignalCase &c = GetParam();
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    if (c.send) {
        ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
    }
    char buffer[8] = {};
    auto start = Clock::now();
    int result;
    {
        Later writer(c.byte_after_ms.value_or(0), [&] {
            if (c.byte_after_ms) {
                EXPECT_EQ(write(pty.master, "s", 1), 1);
            }
        });
        RecordedWaits recorded;
        Alarms alarms(c.first_ms, c.every_ms);
        result = c.send ? serial_send(port, "A", 1, 1)
                        : serial_receive(port, buffer, sizeof buffer, 400);
        EXPECT_GE(Alarms::fired, 1) << "no signal came during the call";
        expect_waits_within(recorded, start,
                            c.send ? std::chrono::milliseconds(1000)
                                   : std::chrono::milliseconds(400));
    }
    double waited = seconds_since(start);
    EXPECT_EQ(result, c.expected);
    EXPECT_GE(waited, c.at_least_s) << "the signal cut the wait short";
    EXPECT_LT(waited, 3.0);
    if (c.expected == 1) {
        EXPECT_EQ(buffer[0], 's');
    }
    serial_close(port);
}

INSTANTIATE_TEST_SUITE_P(Interrupted, SerialTransferSignal, testing::ValuesIn(kSignalCases),
                         [](const testing::TestParamInfo<SignalCase> &info) {
                             return info.param.name;
                         });

TEST(SerialReceive, ReturnsWhatArrivedEvenWhenMoreWouldFit) {
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    ASSERT_EQ(write(pty.master, "Q", 1), 1);
    char buffer[64] = {};
    EXPECT_EQ(serial_receive(port, buffer, sizeof buffer, 1000), 1);
    EXPECT_EQ(buffer[0], 'Q');
    EXPECT_EQ(serial_receive(port, buffer, sizeof buffer, 0), SERIAL_ERR_RX_WAIT)
        << "a limit of 0 polls once";
    serial_close(port);
}

TEST(SerialReceive, GivesUpAfterItsLimitWhenNothingArrives) {
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    char buffer[8];
    auto start = Clock::now();
    {
        RecordedWaits recorded;
        EXPECT_EQ(serial_receive(port, buffer, sizeof buffer, 1500), SERIAL_ERR_RX_WAIT);
        expect_waits_within(recorded, start, std::chrono::milliseconds(1500));
    }
    double waited = seconds_since(start);
    EXPECT_GE(waited, 1.4);
    EXPECT_LT(waited, 5.0);
    serial_close(port);
}

TEST(SerialTransfer, ReportsALineThatIsGone) {
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    pty.hang_up();
    char buffer[8];
    auto start = Clock::now();
    EXPECT_EQ(serial_receive(port, buffer, sizeof buffer, 3000), SERIAL_ERR_RX_READ);
    EXPECT_EQ(serial_send(port, "A", 1, 3), SERIAL_ERR_TX_WRITE);
    EXPECT_LT(seconds_since(start), 2.5) << "a hung-up line must fail at once, not wait";
    serial_close(port);
}

// A read that returns 0 is a port that hung up (a USB adapter unplugged, the far end of a pty
// closed): the receive fails at once, whatever an earlier call left in errno. An EAGAIN or EINTR
// left there must not make it look like input that another reader took.
struct EmptyReadCase {
    const char *name;
    int error; // errno during the read
};

void PrintTo(const EmptyReadCase &c, std::ostream *os) { *os << c.name; }

const EmptyReadCase kEmptyReadCases[] = {
    {.name = "errno_0", .error = 0},
    {.name = "errno_EAGAIN", .error = EAGAIN},
    {.name = "errno_EINTR", .error = EINTR},
    {.name = "errno_EIO", .error = EIO},
};

class SerialReceiveEmptyRead : public testing::TestWithParam<EmptyReadCase> {};

TEST_P(SerialReceiveEmptyRead, AReadOfNothingFailsAtOnce) {
    const EmptyReadCase &c = GetParam();
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    ASSERT_EQ(write(pty.master, "z", 1), 1); // the port reports input; its reads return 0
    char buffer[8];
    int result;
    int reads;
    {
        // Enough reads of nothing that a receive that retries them gets to the byte, and ends.
        EmptyReads empty(1000, c.error);
        result = serial_receive(port, buffer, sizeof buffer, 1000);
        reads = empty.made();
    }
    EXPECT_EQ(result, SERIAL_ERR_RX_READ);
    EXPECT_EQ(reads, 1) << "the receive read again after a read of nothing";
    serial_close(port);
}

INSTANTIATE_TEST_SUITE_P(HungUp, SerialReceiveEmptyRead, testing::ValuesIn(kEmptyReadCases),
                         [](const testing::TestParamInfo<EmptyReadCase> &info) {
                             return info.param.name;
                         });

} // namespace
