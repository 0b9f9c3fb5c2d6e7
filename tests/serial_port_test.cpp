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
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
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

TEST(SerialOpen, LeavesThePortRawAt9600With8N1) {
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    struct termios now = settings_of(port);
    EXPECT_EQ(now.c_iflag, tcflag_t(IGNBRK));
    EXPECT_EQ(now.c_oflag, tcflag_t(0));
    EXPECT_EQ(now.c_lflag, tcflag_t(0));
    EXPECT_EQ(now.c_cc[VMIN], 1);
    EXPECT_EQ(now.c_cc[VTIME], 1);
    EXPECT_EQ(now.c_cflag & (CLOCAL | CREAD | CRTSCTS), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(now.c_cflag & kFormatBits, tcflag_t(CS8));
    EXPECT_EQ(cfgetospeed(&now), speed_t(B9600));
    EXPECT_EQ(cfgetispeed(&now), speed_t(B9600));
    serial_close(port);
}

TEST(SerialOpen, SetsTheRateFromTheTable) {
    const struct {
        int baud;
        speed_t speed;
    } rates[] = {
        {.baud = 300, .speed = B300},
        {.baud = 600, .speed = B600},
        {.baud = 1200, .speed = B1200},
        {.baud = 2400, .speed = B2400},
        {.baud = 4800, .speed = B4800},
        {.baud = 9600, .speed = B9600},
        {.baud = 19200, .speed = B19200},
        {.baud = 38400, .speed = B38400},
        {.baud = 57600, .speed = B57600},
        {.baud = 115200, .speed = B115200},
        // A rate not in the layer's table gives 9600.
        {.baud = 9601, .speed = B9600},
        {.baud = 14400, .speed = B9600},
        {.baud = 230400, .speed = B9600},
        {.baud = 0, .speed = B9600},
        {.baud = -1, .speed = B9600},
        {.baud = INT_MAX, .speed = B9600},
    };
    Pty pty;
    for (const auto &rate : rates) {
        SCOPED_TRACE(rate.baud);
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
}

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

TEST(SerialOpen, ClearsStopBitsAndParityLeftByAnEarlierUser) {
    // A pty keeps CSTOPB, PARODD and CMSPAR (not PARENB or the character size). CMSPAR left
    // behind would turn the parity asked for into mark or space parity.
    const tcflag_t kept = CSTOPB | PARODD | CMSPAR;
    const struct {
        int stop_bits = 1;
        tcflag_t left;         // of the kept bits, those set before the open
        tcflag_t expected = 0; // of the format bits, those set after it besides CS8
    } cases[] = {
        {.left = CSTOPB | PARODD},
        {.stop_bits = 0, .left = CSTOPB},
        {.stop_bits = 3, .left = CSTOPB},
        {.stop_bits = 2, .left = 0, .expected = CSTOPB},
        {.stop_bits = 2, .left = CSTOPB | PARODD, .expected = CSTOPB},
        {.left = CMSPAR},
        {.left = kept},
    };
    Pty pty;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.stop_bits << " stop bits, left " << c.left);
        struct termios left = settings_of(pty.slave);
        left.c_cflag = (left.c_cflag & ~kept) | c.left;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &left), 0);
        tcflag_t now_left = settings_of(pty.slave).c_cflag & kept;
        if ((c.left & CMSPAR) && !(now_left & CMSPAR)) {
            // qemu-user's termios translation knows no CMSPAR; the boards test it on UARTs.
            std::cout << "note: this pseudo-terminal does not keep CMSPAR; row skipped\n";
            continue;
        }
        ASSERT_EQ(now_left, c.left);

        int port = serial_open(pty.slave_path.c_str(), 9600, 8, c.stop_bits, PARITY_NONE);
        ASSERT_GE(port, 0);
        EXPECT_EQ(settings_of(port).c_cflag & kFormatBits, CS8 | c.expected);
        serial_close(port);
    }
}

TEST(SerialMakeRaw, CharacterFormatTable) {
    const struct {
        int data_bits = 8, stop_bits = 1, parity = PARITY_NONE;
        tcflag_t expected;
    } formats[] = {
        {.data_bits = 5, .expected = CS5},
        {.data_bits = 6, .expected = CS6},
        {.data_bits = 7, .expected = CS7},
        {.data_bits = 8, .expected = CS8},
        {.data_bits = 9, .expected = CS8},
        {.data_bits = 0, .expected = CS8},
        {.stop_bits = 2, .expected = CS8 | CSTOPB},
        {.stop_bits = 0, .expected = CS8},
        {.stop_bits = 3, .expected = CS8},
        {.parity = PARITY_ODD, .expected = CS8 | PARENB | PARODD},
        {.parity = PARITY_EVEN, .expected = CS8 | PARENB},
        {.parity = 3, .expected = CS8},
        {.parity = -1, .expected = CS8},
        {.data_bits = 7, .stop_bits = 2, .parity = PARITY_EVEN, .expected = CS7 | CSTOPB | PARENB},
    };
    // Every format is worked out from a record left at 5 data bits, odd parity and two stop
    // bits, and from a cleared one: nothing of the old format may survive.
    const tcflag_t starts[] = {0, CS5 | PARENB | PARODD | CSTOPB | CMSPAR};
    for (tcflag_t start : starts) {
        for (const auto &f : formats) {
            SCOPED_TRACE(testing::Message() << f.data_bits << "/" << f.stop_bits << "/" << f.parity
                                            << " from " << start);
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
    }
}

TEST(SerialSettingsKept, NoticesEveryFieldTheDriverDidNotKeep) {
    struct termios wanted = {};
    serial_make_raw(&wanted, 9600, 8, 1, PARITY_NONE);
    const struct {
        const char *change;
        void (*apply)(struct termios *);
        int kept = 0; // 1: nothing the open sets was changed
    } cases[] = {
        {.change = "nothing", .apply = [](struct termios *) {}, .kept = 1},
        {.change = "HUPCL, not set by open",
         .apply = [](struct termios *t) { t->c_cflag |= HUPCL; },
         .kept = 1},
        {.change = "VINTR, not set by open",
         .apply = [](struct termios *t) { t->c_cc[VINTR] = 3; },
         .kept = 1},
        {.change = "character size",
         .apply = [](struct termios *t) { t->c_cflag = (t->c_cflag & ~CSIZE) | CS7; }},
        {.change = "parity", .apply = [](struct termios *t) { t->c_cflag |= PARENB; }},
        {.change = "odd parity", .apply = [](struct termios *t) { t->c_cflag |= PARODD; }},
        {.change = "mark or space parity",
         .apply = [](struct termios *t) { t->c_cflag |= CMSPAR; }},
        {.change = "stop bits", .apply = [](struct termios *t) { t->c_cflag |= CSTOPB; }},
        {.change = "receiver", .apply = [](struct termios *t) { t->c_cflag &= ~CREAD; }},
        {.change = "modem lines", .apply = [](struct termios *t) { t->c_cflag &= ~CLOCAL; }},
        {.change = "hardware flow control",
         .apply = [](struct termios *t) { t->c_cflag |= CRTSCTS; }},
        {.change = "output speed", .apply = [](struct termios *t) { cfsetospeed(t, B4800); }},
        {.change = "input speed", .apply = [](struct termios *t) { cfsetispeed(t, B4800); }},
        {.change = "input flags", .apply = [](struct termios *t) { t->c_iflag |= IXON; }},
        {.change = "output flags", .apply = [](struct termios *t) { t->c_oflag |= OPOST; }},
        {.change = "local flags", .apply = [](struct termios *t) { t->c_lflag |= ECHO; }},
        {.change = "VMIN", .apply = [](struct termios *t) { t->c_cc[VMIN] = 0; }},
        {.change = "VTIME", .apply = [](struct termios *t) { t->c_cc[VTIME] = 0; }},
    };
    for (const auto &c : cases) {
        struct termios applied = wanted;
        c.apply(&applied);
        EXPECT_EQ(serial_settings_kept(&wanted, &applied), c.kept) << c.change;
    }
}

TEST(SerialOpen, FailuresReturnTheirCodeAndLeaveNothingOpen) {
    Pty pty;
    const std::string dir = testing::TempDir();
    const std::string missing = dir + "no_such_tty";
    const std::string fifo = dir + "serial_fifo";
    const std::string file = dir + "serial_file";
    const std::string loop = dir + "serial_loop";
    const std::string too_long = "/" + std::string(4999, 'x');
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(std::ofstream(file) << "not a port");
    unlink(loop.c_str());
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    const struct {
        const char *what;
        const char *path;
        int data_bits = 8, parity = PARITY_NONE;
        int expected;
    } cases[] = {
        {.what = "missing node", .path = missing.c_str(), .expected = SERIAL_ERR_OPEN},
        {.what = "no path", .path = nullptr, .expected = SERIAL_ERR_OPEN},
        {.what = "directory", .path = "/", .expected = SERIAL_ERR_OPEN},
        {.what = "symlink loop", .path = loop.c_str(), .expected = SERIAL_ERR_OPEN},
        {.what = "path of 5000 characters", .path = too_long.c_str(), .expected = SERIAL_ERR_OPEN},
        {.what = "not a terminal", .path = "/dev/null", .expected = SERIAL_ERR_FLUSH},
        {.what = "FIFO", .path = fifo.c_str(), .expected = SERIAL_ERR_FLUSH},
        {.what = "regular file", .path = file.c_str(), .expected = SERIAL_ERR_FLUSH},
        // A pty takes tcsetattr but keeps 8 data bits and no parity whatever is asked.
        {.what = "5 data bits not kept",
         .path = pty.slave_path.c_str(),
         .data_bits = 5,
         .expected = SERIAL_ERR_CONFIG},
        {.what = "7 data bits not kept",
         .path = pty.slave_path.c_str(),
         .data_bits = 7,
         .expected = SERIAL_ERR_CONFIG},
        {.what = "even parity not kept",
         .path = pty.slave_path.c_str(),
         .parity = PARITY_EVEN,
         .expected = SERIAL_ERR_CONFIG},
        {.what = "odd parity not kept",
         .path = pty.slave_path.c_str(),
         .parity = PARITY_ODD,
         .expected = SERIAL_ERR_CONFIG},
    };
    for (const auto &c : cases) {
        int before = open_descriptors();
        EXPECT_EQ(serial_open(c.path, 9600, c.data_bits, 1, c.parity), c.expected) << c.what;
        EXPECT_EQ(open_descriptors(), before) << c.what;
    }
    unlink(fifo.c_str());
    unlink(file.c_str());
    unlink(loop.c_str());
}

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
    std::optional<int> leaves_after_ms = {}; // the queue empties then; if not set, never
    double at_least_s, at_most_s;            // the close's wait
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
        bool left = c.leaves_after_ms && seconds_since(start) * 1000 >= *c.leaves_after_ms;
        return left ? 0 : c.queued;
    });
    {
        std::optional<RefusedSleeps> refused;
        if (c.sleeps_refused) {
            refused.emplace(ENOSYS);
        }
        EXPECT_EQ(serial_close(port), 0);
    }
    double waited = seconds_since(start);
    fake_output_queue(nullptr);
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

TEST(SerialTransfer, BadArgumentsAreRefusedBeforeTheLine) {
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    char byte = 'A';
    const struct {
        const char *what;
        int handle;
        char *buffer;
        int length = 1, timeout = 1;
    } cases[] = {
        {.what = "no buffer", .handle = port, .buffer = nullptr},
        {.what = "length 0", .handle = port, .buffer = &byte, .length = 0},
        {.what = "length -1", .handle = port, .buffer = &byte, .length = -1},
        {.what = "negative limit", .handle = port, .buffer = &byte, .timeout = -1},
        {.what = "handle -1", .handle = -1, .buffer = &byte},
        {.what = "handle FD_SETSIZE", .handle = FD_SETSIZE, .buffer = &byte},
        {.what = "handle INT_MAX", .handle = INT_MAX, .buffer = &byte},
        {.what = "handle INT_MIN", .handle = INT_MIN, .buffer = &byte},
    };
    ASSERT_EQ(write(pty.master, "z", 1), 1); // input that a wrongly accepted receive would take
    for (const auto &c : cases) {
        EXPECT_EQ(serial_send(c.handle, c.buffer, c.length, c.timeout), SERIAL_ERR_ARGS) << c.what;
        EXPECT_EQ(serial_receive(c.handle, c.buffer, c.length, c.timeout), SERIAL_ERR_ARGS)
            << c.what;
    }
    EXPECT_EQ(read_available(pty.master, 100), "") << "a refused send reached the line";
    EXPECT_EQ(serial_receive(port, &byte, 1, 1000), 1);
    EXPECT_EQ(byte, 'z') << "a refused receive took input";
    serial_close(port);
}

TEST(SerialTransfer, DescriptorsThatAreNotAPortGiveTheirCode) {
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
    const struct {
        const char *what;
        int handle;
        int sent, received; // results of a send and a receive, both with limit 0
    } cases[] = {
        {.what = "closed descriptor",
         .handle = closed,
         .sent = SERIAL_ERR_TX_WAIT,
         .received = SERIAL_ERR_RX_WAIT},
        {.what = "pipe's read end, empty",
         .handle = empty_pipe[0],
         .sent = SERIAL_ERR_TX_WAIT,
         .received = SERIAL_ERR_RX_WAIT},
        {.what = "pipe's write end",
         .handle = empty_pipe[1],
         .sent = 1,
         .received = SERIAL_ERR_RX_WAIT},
        {.what = "pipe's read end, writer gone",
         .handle = ended_pipe[0],
         .sent = SERIAL_ERR_TX_WAIT,
         .received = SERIAL_ERR_RX_READ},
        {.what = "regular file, at its end",
         .handle = fileno(file),
         .sent = 1,
         .received = SERIAL_ERR_RX_READ},
    };
    for (const auto &c : cases) {
        char byte = 'x';
        EXPECT_EQ(serial_send(c.handle, &byte, 1, 0), c.sent) << c.what;
        EXPECT_EQ(serial_receive(c.handle, &byte, 1, 0), c.received) << c.what;
    }
    char byte = 0;
    EXPECT_EQ(read(empty_pipe[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'x') << "the byte sent to the pipe went elsewhere";
    EXPECT_EQ(read_available(pty.master, 100), "") << "a byte reached the line";
    fclose(file);
    close(empty_pipe[0]);
    close(empty_pipe[1]);
    close(ended_pipe[0]);
    serial_close(port);
}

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
    EXPECT_EQ(serial_send(port, "A", 1, 1), SERIAL_ERR_TX_WAIT);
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

TEST(SerialSend, WaitsOnWhenAnotherWriterFillsTheLineFirst) {
    // Between the readiness report and the write, another program fills the line: the send
    // waits for room until its limit.
    const struct {
        const char *what;
        std::optional<int> far_end_reads_after_ms = {}; // if not set, never
        int expected;
    } cases[] = {
        {.what = "nobody reads", .expected = SERIAL_ERR_TX_WAIT},
        {.what = "the far end reads", .far_end_reads_after_ms = 200, .expected = 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SharedPort line;
        ASSERT_GE(line.port, 0);
        ASSERT_GE(line.other, 0);
        after_next_ready_select([other = line.other] {
            // Until the far end's buffers are full too, not only the port's.
            const std::string filler(4096, 'o');
            for (bool wrote = true; wrote;) {
                wrote = false;
                while (write(other, filler.data(), filler.size()) > 0) {
                    wrote = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::string far_end;
        auto start = Clock::now();
        int sent;
        {
            Later reader(c.far_end_reads_after_ms.value_or(0), [&] {
                if (c.far_end_reads_after_ms) {
                    far_end = read_available(line.pty.master, 1000);
                }
            });
            sent = serial_send(line.port, "A", 1, 1);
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
}

TEST(SerialReceive, WaitsOnWhenAnotherReaderTakesTheInputFirst) {
    // Between the readiness report and the read, another program takes the byte: the receive
    // waits on for what is left of its limit, and takes a byte that comes later.
    const struct {
        const char *what;
        std::optional<int> next_byte_after_ms = {}; // if not set, none
        int expected;
    } cases[] = {
        {.what = "nothing more comes", .expected = SERIAL_ERR_RX_WAIT},
        {.what = "another byte comes", .next_byte_after_ms = 200, .expected = 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SharedPort line;
        ASSERT_GE(line.port, 0);
        ASSERT_GE(line.other, 0);
        char taken = 0;
        after_next_ready_select(
            [other = line.other, &taken] { EXPECT_EQ(read(other, &taken, 1), 1); });
        ASSERT_EQ(write(line.pty.master, "a", 1), 1);
        char buffer[8] = {};
        auto start = Clock::now();
        int got;
        {
            Later writer(c.next_byte_after_ms.value_or(0), [&] {
                if (c.next_byte_after_ms) {
                    EXPECT_EQ(write(line.pty.master, "b", 1), 1);
                }
            });
            got = serial_receive(line.port, buffer, sizeof buffer, 500);
        }
        double waited = seconds_since(start);
        EXPECT_EQ(taken, 'a') << "the other reader did not take the first byte";
        EXPECT_EQ(got, c.expected);
        EXPECT_LT(waited, 3.0);
        if (c.expected == 1) {
            EXPECT_EQ(buffer[0], 'b');
        } else {
            EXPECT_GE(waited, 0.45) << "the receive gave up before its limit";
        }
    }
}

TEST(SerialTransfer, SignalsDoNotCutTheWaitShort) {
    // A program that links the layer has a timer with a handler: an interrupted wait goes on
    // for what is left of the limit, and still takes what comes.
    const struct {
        const char *what;
        bool send = false;                     // a send to a stopped line, else a receive
        int first_ms;                          // the first signal comes then
        int every_ms = 0;                      // and then every every_ms; 0: only once
        std::optional<int> byte_after_ms = {}; // a byte to receive comes then; if not set, none
        int expected;
        double at_least_s; // the call's wait
    } cases[] = {
        {.what = "receive, one signal",
         .first_ms = 50,
         .expected = SERIAL_ERR_RX_WAIT,
         .at_least_s = 0.39},
        {.what = "receive, a signal every 30 ms",
         .first_ms = 30,
         .every_ms = 30,
         .expected = SERIAL_ERR_RX_WAIT,
         .at_least_s = 0.39},
        {.what = "receive, a byte after the signal",
         .first_ms = 50,
         .byte_after_ms = 200,
         .expected = 1,
         .at_least_s = 0.19},
        {.what = "send, one signal",
         .send = true,
         .first_ms = 50,
         .expected = SERIAL_ERR_TX_WAIT,
         .at_least_s = 0.95},
        {.what = "send, a signal every 30 ms",
         .send = true,
         .first_ms = 30,
         .every_ms = 30,
         .expected = SERIAL_ERR_TX_WAIT,
         .at_least_s = 0.95},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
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
            Alarms alarms(c.first_ms, c.every_ms);
            result = c.send ? serial_send(port, "A", 1, 1)
                            : serial_receive(port, buffer, sizeof buffer, 400);
            EXPECT_GE(Alarms::fired, 1) << "no signal came during the call";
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
}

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
    EXPECT_EQ(serial_receive(port, buffer, sizeof buffer, 1500), SERIAL_ERR_RX_WAIT);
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

} // namespace
