// Serial port layer: raw-mode open and timed transfers over POSIX termios and select.
#include "serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

namespace {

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

// The time from now until deadline (microseconds on the monotonic clock), none once it passed.
struct timeval time_left(long long deadline) {
    long long left = deadline - monotonic_us();
    if (left < 0) {
        left = 0;
    }
    struct timeval limit = {static_cast<time_t>(left / 1000000),
                            static_cast<suseconds_t>(left % 1000000)};
    return limit;
}

// Waits up to limit for handle to be ready for output (or for input); a wait that a signal
// cuts short goes on until deadline. Returns 1 when it is ready, 0 when the time is up or the
// wait failed.
int wait_ready(int handle, bool output, struct timeval limit, long long deadline) {
    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(handle, &ready);
        int got = output ? select(handle + 1, nullptr, &ready, nullptr, &limit)
                         : select(handle + 1, &ready, nullptr, nullptr, &limit);
        if (got >= 0 || errno != EINTR) {
            return got > 0;
        }
        limit = time_left(deadline);
    }
}

// After a readiness report, a transfer that moved nothing without failing: another reader took
// the input, the output filled up again, or a signal came.
bool nothing_yet(ssize_t moved) {
    return moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

} // namespace

extern "C" {

speed_t baud_to_speed(int baud) {
    switch (baud) {
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default: // 9600 and every rate not in the table
        return B9600;
    }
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
    close(handle);
    return 0;
}

int serial_send(int handle, const void *data, int length, int timeout_s) {
    if (data == nullptr || length < 1 || timeout_s < 0 || !fits_fd_set(handle)) {
        return SERIAL_ERR_ARGS;
    }
    struct timeval limit = {timeout_s, 0};
    long long deadline = monotonic_us() + timeout_s * 1000000LL;
    for (;;) {
        if (!wait_ready(handle, true, limit, deadline)) {
            return SERIAL_ERR_TX_WAIT;
        }
        ssize_t written = write(handle, data, static_cast<size_t>(length));
        if (written > 0) {
            return static_cast<int>(written);
        }
        if (!nothing_yet(written)) {
            return SERIAL_ERR_TX_WRITE;
        }
        limit = time_left(deadline);
    }
}

int serial_receive(int handle, void *buffer, int length, int timeout_ms) {
    if (buffer == nullptr || length < 1 || timeout_ms < 0 || !fits_fd_set(handle)) {
        return SERIAL_ERR_ARGS;
    }
    struct timeval limit = {timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    long long deadline = monotonic_us() + timeout_ms * 1000LL;
    for (;;) {
        if (!wait_ready(handle, false, limit, deadline)) {
            return SERIAL_ERR_RX_WAIT;
        }
        ssize_t got = read(handle, buffer, static_cast<size_t>(length));
        if (got > 0) {
            return static_cast<int>(got);
        }
        if (!nothing_yet(got)) {
            return SERIAL_ERR_RX_READ;
        }
        limit = time_left(deadline);
    }
}

} // extern "C"
