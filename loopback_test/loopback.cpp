#include "loopback.h"

#include "serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The run's timing, from the build (the top CMakeLists.txt), where the tests read it too.
const int kSendTimeoutS = LOOPBACK_SEND_LIMIT_S;      // a send waits no longer for the port
const useconds_t kPauseUs = LOOPBACK_PAUSE_MS * 1000; // after each send, before the read-back
const int kEchoTimeoutMs = LOOPBACK_ECHO_WAIT_MS;     // the read-back waits no longer for the echo
const int kCloseLimitS = LOOPBACK_CLOSE_LIMIT_S; // the end of the run waits no longer for output
// The pause as select takes it, where the sleep is refused.
const struct timeval kPause = {LOOPBACK_PAUSE_MS / 1000,
                               static_cast<suseconds_t>(LOOPBACK_PAUSE_MS % 1000) * 1000};

// The line's format, from the build too.
const int kBaud = LOOPBACK_BAUD;
const int kDataBits = LOOPBACK_DATA_BITS;
const int kStopBits = LOOPBACK_STOP_BITS;
const int kParity = LOOPBACK_PARITY;

const int kDrainMaxBytes = 4096; // a port that never stops talking cannot hold up a pass
const suseconds_t kCloseTickUs = 100000;

struct Run {
    int port;
    int verbose;
    unsigned char tx_char;
    int comm_errors;
    int compare_errors;
};

// Reads back the echo of sent. Returns 1 if exactly that byte came back; otherwise empties
// what is already waiting (noise, extra or late bytes), so the next pass starts clean, and
// returns 0.
int echo_matches(int port, unsigned char sent) {
    unsigned char echo[256];
    int got = serial_receive(port, echo, sizeof echo, kEchoTimeoutMs);
    if (got == 1 && echo[0] == sent) {
        return 1;
    }
    for (int drained = 0; got > 0 && drained < kDrainMaxBytes; drained += got) {
        got = serial_receive(port, echo, sizeof echo, 0);
    }
    return 0;
}

// The pause after each send. A kernel built without its 32-bit time calls refuses the sleep that
// usleep asks for on a 32-bit board; select, which every kernel has, waits instead.
void pause_after_send() {
    if (usleep(kPauseUs) != 0 && errno != EINTR) {
        struct timeval limit = kPause;
        select(0, nullptr, nullptr, nullptr, &limit);
    }
}

void run_pass(Run *run, int read_back) {
    if (run->verbose) {
        printf("\r\nSend char'%c'...", run->tx_char);
        fflush(stdout);
    }
    if (serial_send(run->port, &run->tx_char, 1, kSendTimeoutS) != 1) {
        run->comm_errors++;
    }
    pause_after_send();
    if (read_back && !echo_matches(run->port, run->tx_char)) {
        run->compare_errors++;
    }
    run->tx_char++;
    if (run->tx_char == 'E') {
        run->tx_char = 'A';
    }
    if (run->verbose) {
        printf("\r\nErrors %d", run->comm_errors);
        fflush(stdout);
    }
}

// A port opened while standard input, output or error is closed would take that number, and
// the console log would go out on the line: such descriptors get /dev/null first.
void fill_standard_descriptors() {
    int fd = open("/dev/null", O_RDWR);
    while (fd >= 0 && fd <= 2) {
        fd = open("/dev/null", O_RDWR);
    }
    if (fd > 2) {
        close(fd);
    }
}

void interrupt_wait(int /*signal*/) {}

// Closes the port within about kCloseLimitS. A driver that cannot discard output that cannot
// leave (the USB serial drivers) holds the last close for the port's closing_wait, 30 s by
// default or for ever; from kCloseLimitS on, a timer's signal every kCloseTickUs ends that wait.
void close_port(int port) {
    struct sigaction wake = {};
    wake.sa_handler = interrupt_wait; // without SA_RESTART: the wait returns
    sigemptyset(&wake.sa_mask);
    struct sigaction before;
    sigaction(SIGALRM, &wake, &before);
    struct itimerval ticks = {{0, kCloseTickUs}, {kCloseLimitS, 0}};
    setitimer(ITIMER_REAL, &ticks, nullptr);
    serial_close(port);
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &before, nullptr);
}

// Prints the verdict as -l and -s ask. Returns LOOPBACK_PASSED or LOOPBACK_NOT_PASSED.
int report(const Run *run, int status_output) {
    int failed = run->compare_errors != 0;
    if (run->verbose) {
        printf("\r\nTest is %s", failed ? "NOT passed" : "passed");
        printf("\r\nCommunication errors: %d", run->comm_errors);
        printf("\r\nCompare errors: %d", run->compare_errors);
        fflush(stdout);
    }
    if (status_output) {
        printf("%d", failed);
        fflush(stdout);
    }
    return failed ? LOOPBACK_NOT_PASSED : LOOPBACK_PASSED;
}

} // namespace

int loopback_run(int argc, const char *const argv[], const char *device, int passes) {
    int verbose = argc > 1 && strcmp(argv[1], "-l") == 0;
    int status_output = argc > 1 && strcmp(argv[1], "-s") == 0;
    fill_standard_descriptors();
    if (verbose) {
        printf("\r\nSerial Port Loopback Test.");
        fflush(stdout);
    }
    int port = serial_open(device, kBaud, kDataBits, kStopBits, kParity);
    if (port < 0) {
        if (verbose) {
            printf("Failed open serial port: '%s'", device);
            fflush(stdout);
        }
        return LOOPBACK_OPEN_FAILED;
    }
    Run run = {port, verbose, 'A', 0, 0};
    if (passes <= 0) {
        for (;;) {
            run_pass(&run, 0);
        }
    }
    for (int pass = 0; pass < passes; pass++) {
        run_pass(&run, 1);
    }
    close_port(run.port);
    return report(&run, status_output);
}
