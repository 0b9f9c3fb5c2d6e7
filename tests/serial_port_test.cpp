// The serial port layer against a pseudo-terminal, and its settings as pure functions.
#include "serial_port.h"

#include "fixtures.h"
#include "layer_hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <iostream>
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
    } rates[] = {{300, B300},     {600, B600},       {1200, B1200},   {2400, B2400},
                 {4800, B4800},   {9600, B9600},     {19200, B19200}, {38400, B38400},
                 {57600, B57600}, {115200, B115200}, {9601, B9600},   {14400, B9600},
                 {230400, B9600}, {0, B9600},        {-1, B9600},     {INT_MAX, B9600}};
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
        int stop_bits;
        tcflag_t left;
        tcflag_t expected;
    } cases[] = {{1, CSTOPB | PARODD, 0},      {0, CSTOPB, 0}, {3, CSTOPB, 0}, {2, 0, CSTOPB},
                 {2, CSTOPB | PARODD, CSTOPB}, {1, CMSPAR, 0}, {1, kept, 0}};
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
        int data_bits, stop_bits, parity;
        tcflag_t expected;
    } formats[] = {
        {5, 1, PARITY_NONE, CS5},
        {6, 1, PARITY_NONE, CS6},
        {7, 1, PARITY_NONE, CS7},
        {8, 1, PARITY_NONE, CS8},
        {9, 1, PARITY_NONE, CS8},
        {0, 1, PARITY_NONE, CS8},
        {8, 2, PARITY_NONE, CS8 | CSTOPB},
        {8, 0, PARITY_NONE, CS8},
        {8, 3, PARITY_NONE, CS8},
        {8, 1, PARITY_ODD, CS8 | PARENB | PARODD},
        {8, 1, PARITY_EVEN, CS8 | PARENB},
        {8, 1, 3, CS8},
        {8, 1, -1, CS8},
        {7, 2, PARITY_EVEN, CS7 | CSTOPB | PARENB},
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
        int kept;
    } cases[] = {
        {"nothing", [](struct termios *) {}, 1},
        {"HUPCL, not set by open", [](struct termios *t) { t->c_cflag |= HUPCL; }, 1},
        {"VINTR, not set by open", [](struct termios *t) { t->c_cc[VINTR] = 3; }, 1},
        {"character size", [](struct termios *t) { t->c_cflag = (t->c_cflag & ~CSIZE) | CS7; }, 0},
        {"parity", [](struct termios *t) { t->c_cflag |= PARENB; }, 0},
        {"odd parity", [](struct termios *t) { t->c_cflag |= PARODD; }, 0},
        {"mark or space parity", [](struct termios *t) { t->c_cflag |= CMSPAR; }, 0},
        {"stop bits", [](struct termios *t) { t->c_cflag |= CSTOPB; }, 0},
        {"receiver", [](struct termios *t) { t->c_cflag &= ~CREAD; }, 0},
        {"modem lines", [](struct termios *t) { t->c_cflag &= ~CLOCAL; }, 0},
        {"hardware flow control", [](struct termios *t) { t->c_cflag |= CRTSCTS; }, 0},
        {"output speed", [](struct termios *t) { cfsetospeed(t, B4800); }, 0},
        {"input speed", [](struct termios *t) { cfsetispeed(t, B4800); }, 0},
        {"input flags", [](struct termios *t) { t->c_iflag |= IXON; }, 0},
        {"output flags", [](struct termios *t) { t->c_oflag |= OPOST; }, 0},
        {"local flags", [](struct termios *t) { t->c_lflag |= ECHO; }, 0},
        {"VMIN", [](struct termios *t) { t->c_cc[VMIN] = 0; }, 0},
        {"VTIME", [](struct termios *t) { t->c_cc[VTIME] = 0; }, 0},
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
        int data_bits, parity;
        int expected;
    } cases[] = {
        {"missing node", missing.c_str(), 8, PARITY_NONE, SERIAL_ERR_OPEN},
        {"no path", nullptr, 8, PARITY_NONE, SERIAL_ERR_OPEN},
        {"directory", "/", 8, PARITY_NONE, SERIAL_ERR_OPEN},
        {"symlink loop", loop.c_str(), 8, PARITY_NONE, SERIAL_ERR_OPEN},
        {"path of 5000 characters", too_long.c_str(), 8, PARITY_NONE, SERIAL_ERR_OPEN},
        {"not a terminal", "/dev/null", 8, PARITY_NONE, SERIAL_ERR_FLUSH},
        {"FIFO", fifo.c_str(), 8, PARITY_NONE, SERIAL_ERR_FLUSH},
        {"regular file", file.c_str(), 8, PARITY_NONE, SERIAL_ERR_FLUSH},
        // A pty takes tcsetattr but keeps 8 data bits and no parity whatever is asked.
        {"5 data bits not kept", pty.slave_path.c_str(), 5, PARITY_NONE, SERIAL_ERR_CONFIG},
        {"7 data bits not kept", pty.slave_path.c_str(), 7, PARITY_NONE, SERIAL_ERR_CONFIG},
        {"even parity not kept", pty.slave_path.c_str(), 8, PARITY_EVEN, SERIAL_ERR_CONFIG},
        {"odd parity not kept", pty.slave_path.c_str(), 8, PARITY_ODD, SERIAL_ERR_CONFIG},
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

TEST(SerialClose, GivesQueuedOutputItsTimeThenDiscardsWhatCannotLeave) {
    // The driver's count of output still queued (TIOCOUTQ) is faked. What the port took before
    // the close waits unread at the far end; discarding the port's output drops what a
    // pseudo-terminal holds beyond its far end's line buffer.
    const struct {
        const char *what;
        int baud;
        int queued;
        int leaves_after_ms; // the queue empties then; -1: never
        double at_least_s, at_most_s;
        bool delivered;
    } cases[] = {
        // 96 bytes of 12 bits at 9600 need 0.12 s, and the margin is 0.1 s.
        {"never leaves, 9600", 9600, 96, -1, 0.2, 2.0, false},
        {"never leaves, 1200", 1200, 96, -1, 1.0, 3.0, false},
        {"leaves in its time, 1200", 1200, 96, 400, 0.4, 0.9, true},
        {"nothing queued", 9600, 0, -1, 0.0, 0.5, true},
    };
    const std::string block(8192, 'x'); // more than the far end's line buffer holds
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        int port = serial_open(pty.slave_path.c_str(), c.baud, 8, 1, PARITY_NONE);
        ASSERT_GE(port, 0);
        ASSERT_TRUE(send_all(port, block));
        auto start = Clock::now();
        fake_output_queue([&] {
            bool left = c.leaves_after_ms >= 0 && seconds_since(start) * 1000 >= c.leaves_after_ms;
            return left ? 0 : c.queued;
        });
        EXPECT_EQ(serial_close(port), 0);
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
}

TEST(SerialClose, ASignalEndsTheWaitForOutput) {
    // As it ends the driver's own wait in close: a program bounds its close with a timer.
    Pty pty;
    int port = serial_open(pty.slave_path.c_str(), 300, 8, 1, PARITY_NONE);
    ASSERT_GE(port, 0);
    fake_output_queue([] { return 100; }); // 4 s at 300 bits per second
    auto start = Clock::now();
    {
        Alarms alarm(200, 0);
        EXPECT_EQ(serial_close(port), 0);
    }
    double waited = seconds_since(start);
    fake_output_queue(nullptr);
    EXPECT_GE(waited, 0.15);
    EXPECT_LT(waited, 2.0) << "the close waited on after the signal";
}

TEST(SerialTransfer, BadArgumentsAreRefusedBeforeTheLine) {
    Pty pty;
    int port = open_8n1(pty);
    ASSERT_GE(port, 0);
    char byte = 'A';
    const struct {
        const char *what;
        int handle;
        char *buffer;
        int length, timeout;
    } cases[] = {
        {"no buffer", port, nullptr, 1, 1},       {"length 0", port, &byte, 0, 1},
        {"length -1", port, &byte, -1, 1},        {"negative limit", port, &byte, 1, -1},
        {"handle -1", -1, &byte, 1, 1},           {"handle FD_SETSIZE", FD_SETSIZE, &byte, 1, 1},
        {"handle INT_MAX", INT_MAX, &byte, 1, 1}, {"handle INT_MIN", INT_MIN, &byte, 1, 1},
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
        {"closed descriptor", closed, SERIAL_ERR_TX_WAIT, SERIAL_ERR_RX_WAIT},
        {"pipe's read end, empty", empty_pipe[0], SERIAL_ERR_TX_WAIT, SERIAL_ERR_RX_WAIT},
        {"pipe's write end", empty_pipe[1], 1, SERIAL_ERR_RX_WAIT},
        {"pipe's read end, writer gone", ended_pipe[0], SERIAL_ERR_TX_WAIT, SERIAL_ERR_RX_READ},
        {"regular file, at its end", fileno(file), 1, SERIAL_ERR_RX_READ},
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
        int far_end_reads_after_ms; // -1: never
        int expected;
    } cases[] = {{"nobody reads", -1, SERIAL_ERR_TX_WAIT}, {"the far end reads", 200, 1}};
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
            Later reader(c.far_end_reads_after_ms < 0 ? 0 : c.far_end_reads_after_ms, [&] {
                if (c.far_end_reads_after_ms >= 0) {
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
        int next_byte_after_ms; // -1: none
        int expected;
    } cases[] = {{"nothing more comes", -1, SERIAL_ERR_RX_WAIT}, {"another byte comes", 200, 1}};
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
            Later writer(c.next_byte_after_ms < 0 ? 0 : c.next_byte_after_ms, [&] {
                if (c.next_byte_after_ms >= 0) {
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
        bool send; // a send to a stopped line, else a receive
        int first_ms, every_ms;
        int byte_after_ms; // a byte to receive comes then; -1: none
        int expected;
        double at_least_s;
    } cases[] = {
        {"receive, one signal", false, 50, 0, -1, SERIAL_ERR_RX_WAIT, 0.39},
        {"receive, a signal every 30 ms", false, 30, 30, -1, SERIAL_ERR_RX_WAIT, 0.39},
        {"receive, a byte after the signal", false, 50, 0, 200, 1, 0.19},
        {"send, one signal", true, 50, 0, -1, SERIAL_ERR_TX_WAIT, 0.95},
        {"send, a signal every 30 ms", true, 30, 30, -1, SERIAL_ERR_TX_WAIT, 0.95},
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
            Later writer(c.byte_after_ms < 0 ? 0 : c.byte_after_ms, [&] {
                if (c.byte_after_ms >= 0) {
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
