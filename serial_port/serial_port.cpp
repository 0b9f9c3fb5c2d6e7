// Serial port layer: raw-mode open and timed transfers over POSIX termios and select.
#include "serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

namespace {

// The rates serial_open sets, with their speed codes.
const struct {
    int baud;
    speed_t speed;
} kRates[] = {{300, B300},   {600, B600},     {1200, B1200},   {2400, B2400},   {4800, B4800},
              {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

// serial_close: output still queued gets the time it needs at the port's rate (a character is at
// most 12 bits: start, 8 data, parity, 2 stop) and this much more, looked at every 10 ms.
const long long kBitsPerCharacter = 12;
const long long kCloseMarginUs = 100000;
const long long kClosePollUs = 10000;

// Mark or space parity: with PARENB, the parity bit is always 1 (PARODD) or always 0.
#ifdef CMSPAR
const tcflag_t kStickParity = CMSPAR;
#else
const tcflag_t kStickParity = 0;
#endif

// The character format bits that serial_make_raw sets from its arguments alone.
const tcflag_t kFormatBits = CSIZE | PARENB | PARODD | CSTOPB | kStickParity;

// The control bits serial_make_raw sets or clears; serial_settings_kept compares these.
const tcflag_t kControlBits = kFormatBits | CLOCAL | CREAD | CRTSCTS;

tcflag_t size_bits(int data_bits) {
    switch (data_bits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

tcflag_t parity_bits(int parity) {
    switch (parity) {
    case PARITY_ODD:
        return PARENB | PARODD;
    case PARITY_EVEN:
        return PARENB;
    default:
        return 0;
    }
}

// select() may only be given descriptors that fit in an fd_set.
bool fits_fd_set(int handle) { return handle >= 0 && handle < FD_SETSIZE; }

long long monotonic_us() {
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// The microseconds from now until deadline (on the monotonic clock), none once it passed.
long long time_left(long long deadline) {
    long long left = deadline - monotonic_us();
    return left > 0 ? left : 0;
}

// A time limit of us microseconds, as select takes it.
struct timeval timeval_of(long long us) {
    struct timeval limit = {static_cast<time_t>(us / 1000000),
                            static_cast<suseconds_t>(us % 1000000)};
    return limit;
}

// After a readiness report, a transfer that moved nothing without failing: another reader took
// the input, the output filled up again, or a signal came.
bool nothing_yet(ssize_t moved) {
    return moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Waits up to limit_us microseconds for handle to be ready for output (or for input), then
// writes length bytes from bytes (or reads up to length bytes into it) once. A wait that a
// signal cuts short, or whose transfer then moved nothing yet, goes on for the rest of the
// limit. Returns the bytes moved, 0 when the time is up or the wait failed, -1 when the write or
// read failed or the read found end of file.
ssize_t transfer(int handle, bool output, void *bytes, int length, long long limit_us) {
    long long deadline = monotonic_us() + limit_us;
    struct timeval limit = timeval_of(limit_us);
    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(handle, &ready);
        int got = output ? select(handle + 1, nullptr, &ready, nullptr, &limit)
                         : select(handle + 1, &ready, nullptr, nullptr, &limit);
        if (got > 0) {
            ssize_t moved = output ? write(handle, bytes, static_cast<size_t>(length))
                                   : read(handle, bytes, static_cast<size_t>(length));
            if (moved > 0) {
                return moved;
            }
            if (!nothing_yet(moved)) {
                return -1;
            }
        } else if (got == 0 || errno != EINTR) {
            return 0;
        }
        limit = timeval_of(time_left(deadline));
    }
}

// Bits per second of speed code speed; the slowest rate in the table for any other code.
long long speed_to_baud(speed_t speed) {
    for (size_t i = 0; i < sizeof kRates / sizeof kRates[0]; i++) {
        if (kRates[i].speed == speed) {
            return kRates[i].baud;
        }
    }
    return kRates[0].baud;
}

// Bytes the driver still holds for output (0 if it does not say).
int output_queued(int handle) {
    int queued = 0;
    if (ioctl(handle, TIOCOUTQ, &queued) != 0 || queued < 0) {
        return 0;
    }
    return queued;
}

// Pauses for kClosePollUs. select with no descriptors is the one timed wait that every kernel has:
// a kernel built without its 32-bit time calls refuses the sleep calls that usleep makes on a
// 32-bit board. Returns 0, or -1 when a signal cut the pause short.
int poll_pause() {
    struct timeval limit = timeval_of(kClosePollUs);
    return select(0, nullptr, nullptr, nullptr, &limit) < 0 && errno == EINTR ? -1 : 0;
}

// Waits while output is queued, at most as long as queued bytes need at the port's output rate,
// and the margin; a signal that cuts one of its pauses short ends the wait, as a signal ends the
// driver's own wait in close. Returns the bytes still queued.
int drain_output(int handle) {
    int queued = output_queued(handle);
    if (queued == 0) {
        return 0;
    }
    struct termios settings;
    long long baud =
        tcgetattr(handle, &settings) == 0 ? speed_to_baud(cfgetospeed(&settings)) : kRates[0].baud;
    long long deadline =
        monotonic_us() + queued * kBitsPerCharacter * 1000000 / baud + kCloseMarginUs;
    while (queued > 0 && monotonic_us() < deadline) {
        if (poll_pause() != 0) {
            break;
        }
        queued = output_queued(handle);
    }
    return queued;
}

} // namespace

extern "C" {

speed_t baud_to_speed(int baud) {
    for (size_t i = 0; i < sizeof kRates / sizeof kRates[0]; i++) {
        if (kRates[i].baud == baud) {
            return kRates[i].speed;
        }
    }
    return B9600; // 9600 and every rate not in the table
}

int serial_make_raw(struct termios *settings, int baud, int data_bits, int stop_bits, int parity) {
    speed_t speed = baud_to_speed(baud);
    cfsetospeed(settings, speed);
    cfsetispeed(settings, speed);

    settings->c_cflag &= ~kFormatBits;
    settings->c_cflag |= size_bits(data_bits) | parity_bits(parity);
    if (stop_bits == 2) {
        settings->c_cflag |= CSTOPB;
    }
    settings->c_cflag |= CLOCAL | CREAD;
    settings->c_cflag &= ~CRTSCTS;

    settings->c_iflag = IGNBRK;
    settings->c_lflag = 0;
    settings->c_oflag = 0;
    settings->c_cc[VTIME] = 1;
    settings->c_cc[VMIN] = 1;
    return 0;
}

int serial_settings_kept(const struct termios *wanted, const struct termios *applied) {
    return cfgetospeed(applied) == cfgetospeed(wanted) &&
           cfgetispeed(applied) == cfgetispeed(wanted) &&
           (applied->c_cflag & kControlBits) == (wanted->c_cflag & kControlBits) &&
           applied->c_iflag == wanted->c_iflag && applied->c_oflag == wanted->c_oflag &&
           applied->c_lflag == wanted->c_lflag && applied->c_cc[VTIME] == wanted->c_cc[VTIME] &&
           applied->c_cc[VMIN] == wanted->c_cc[VMIN];
}

int serial_open(const char *path, int baud, int data_bits, int stop_bits, int parity) {
    if (path == nullptr) {
        return SERIAL_ERR_OPEN;
    }
    // Non-blocking: the open does not wait for carrier, and no read or write can outlast the
    // transfers' time limits.
    int handle = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) {
        return SERIAL_ERR_OPEN;
    }
    if (tcflush(handle, TCIFLUSH) != 0) {
        close(handle);
        return SERIAL_ERR_FLUSH;
    }
    struct termios settings;
    if (tcgetattr(handle, &settings) != 0) {
        close(handle);
        return SERIAL_ERR_CONFIG;
    }
    serial_make_raw(&settings, baud, data_bits, stop_bits, parity);

    // tcsetattr succeeds if any one change was taken, so read back what the driver kept.
    struct termios applied;
    if (tcsetattr(handle, TCSANOW, &settings) != 0 || tcgetattr(handle, &applied) != 0 ||
        !serial_settings_kept(&settings, &applied)) {
        close(handle);
        return SERIAL_ERR_CONFIG;
    }
    return handle;
}

int serial_close(int handle) {
    if (handle < 0) {
        return SERIAL_ERR_HANDLE;
    }
    // What cannot leave in its time is discarded, so that close need not wait for it.
    if (drain_output(handle) > 0) {
        tcflush(handle, TCOFLUSH);
    }
    close(handle);
    return 0;
}

int serial_send(int handle, const void *data, int length, int timeout_s) {
    if (data == nullptr || length < 1 || timeout_s < 0 || !fits_fd_set(handle)) {
        return SERIAL_ERR_ARGS;
    }
    // write takes the bytes as they are: the cast only lets one transfer serve both ways.
    ssize_t written =
        transfer(handle, true, const_cast<void *>(data), length, timeout_s * 1000000LL);
    if (written == 0) {
        return SERIAL_ERR_TX_WAIT;
    }
    return written > 0 ? static_cast<int>(written) : SERIAL_ERR_TX_WRITE;
}

int serial_receive(int handle, void *buffer, int length, int timeout_ms) {
    if (buffer == nullptr || length < 1 || timeout_ms < 0 || !fits_fd_set(handle)) {
        return SERIAL_ERR_ARGS;
    }
    ssize_t got = transfer(handle, false, buffer, length, timeout_ms * 1000LL);
    if (got == 0) {
        return SERIAL_ERR_RX_WAIT;
    }
    return got > 0 ? static_cast<int>(got) : SERIAL_ERR_RX_READ;
}

} // extern "C"
