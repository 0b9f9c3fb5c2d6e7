/*
 * uart_format_test: the layer's line settings on a real UART driver, which keeps what a
 * pseudo-terminal does not (5 to 7 data bits, parity, two stop bits). Built for the board.
 *
 *   uart_format_test DEVICE BAUD DATA STOP PARITY SPEED BITS STOPS none|odd|even
 *     opens DEVICE through serial_open with BAUD DATA STOP PARITY and checks, with tcgetattr,
 *     that the driver holds SPEED bits per second, BITS data bits, STOPS stop bits, that parity
 *     and raw mode without flow control
 *   uart_format_test DEVICE BAUD DATA STOP PARITY refused
 *     checks that serial_open refuses those settings with SERIAL_ERR_CONFIG (a driver that
 *     does not keep them)
 *   uart_format_test DEVICE echo [BURST]
 *     opens DEVICE in the run's line format (LOOPBACK_BAUD and the rest, from the build) and
 *     checks that every byte value 0x00 to 0xFF comes back, sent in bursts of BURST bytes
 *     (256: all at once), each burst's echo awaited
 *
 * Prints "ok" or "FAIL: " and the reason on one line; exits 0 or 1. The port keeps its
 * settings, for stty to read afterwards.
 */
#include "serial_port.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char *why) {
    printf("FAIL: %s\n", why);
    return 1;
}

static speed_t speed_code(int bits_per_second) {
    static const struct {
        int bps;
        speed_t code;
    } speeds[] = {{300, B300},     {600, B600},      {1200, B1200},   {2400, B2400},
                  {4800, B4800},   {9600, B9600},    {19200, B19200}, {38400, B38400},
                  {57600, B57600}, {115200, B115200}};
    size_t i;
    for (i = 0; i < sizeof speeds / sizeof speeds[0]; i++) {
        if (speeds[i].bps == bits_per_second) {
            return speeds[i].code;
        }
    }
    return (speed_t)-1;
}

static tcflag_t size_code(int data_bits) {
    return data_bits == 5 ? CS5 : data_bits == 6 ? CS6 : data_bits == 7 ? CS7 : CS8;
}

static tcflag_t parity_code(const char *name) {
    return strcmp(name, "odd") == 0 ? (PARENB | PARODD) : strcmp(name, "even") == 0 ? PARENB : 0;
}

static int check_format(const char *device, char *const in[4], char *const want[4]) {
    int port = serial_open(device, atoi(in[0]), atoi(in[1]), atoi(in[2]), atoi(in[3]));
    if (port < 0) {
        printf("FAIL: serial_open returned %d\n", port);
        return 1;
    }
    struct termios held;
    int got = tcgetattr(port, &held);
    serial_close(port);
    if (got != 0) {
        return fail("tcgetattr failed");
    }
    speed_t speed = speed_code(atoi(want[0]));
    if (cfgetospeed(&held) != speed || cfgetispeed(&held) != speed) {
        return fail("speed");
    }
    if ((held.c_cflag & CSIZE) != size_code(atoi(want[1]))) {
        return fail("data bits");
    }
    if (((held.c_cflag & CSTOPB) != 0) != (atoi(want[2]) == 2)) {
        return fail("stop bits");
    }
    if ((held.c_cflag & (PARENB | PARODD)) != parity_code(want[3])) {
        return fail("parity");
    }
    if ((held.c_cflag & (CLOCAL | CREAD | CRTSCTS)) != (CLOCAL | CREAD)) {
        return fail("CLOCAL, CREAD or CRTSCTS");
    }
    if (held.c_iflag != IGNBRK || held.c_oflag != 0 || held.c_lflag != 0 || held.c_cc[VMIN] != 1 ||
        held.c_cc[VTIME] != 1) {
        return fail("raw mode");
    }
    printf("ok\n");
    return 0;
}

static int check_refused(const char *device, char *const in[4]) {
    int port = serial_open(device, atoi(in[0]), atoi(in[1]), atoi(in[2]), atoi(in[3]));
    if (port >= 0) {
        serial_close(port);
        return fail("serial_open kept settings the driver does not hold");
    }
    if (port != SERIAL_ERR_CONFIG) {
        printf("FAIL: serial_open returned %d\n", port);
        return 1;
    }
    printf("ok\n");
    return 0;
}

/* Sends length bytes and reads them back into echo; returns how many came back. */
static int echo_burst(int port, const unsigned char *sent, unsigned char *echo, int length) {
    int got = 0;
    if (serial_send(port, sent, length, 1) != length) {
        return -1;
    }
    while (got < length) {
        int n = serial_receive(port, echo + got, length - got, 1000);
        if (n <= 0) {
            break;
        }
        got += n;
    }
    return got;
}

static int check_echo(const char *device, int burst) {
    unsigned char sent[256], echo[256];
    int i, at;
    for (i = 0; i < 256; i++) {
        sent[i] = (unsigned char)i;
    }
    int port =
        serial_open(device, LOOPBACK_BAUD, LOOPBACK_DATA_BITS, LOOPBACK_STOP_BITS, LOOPBACK_PARITY);
    if (port < 0) {
        return fail("serial_open in the run's line format");
    }
    for (at = 0; at < 256; at += burst) {
        int length = 256 - at < burst ? 256 - at : burst;
        int got = echo_burst(port, sent + at, echo + at, length);
        if (got != length) {
            serial_close(port);
            printf("FAIL: %d of the %d bytes from byte %d came back\n", got < 0 ? 0 : got, length,
                   at);
            return 1;
        }
    }
    serial_close(port);
    for (i = 0; i < 256; i++) {
        if (echo[i] != sent[i]) {
            printf("FAIL: byte %d came back as 0x%02x\n", i, echo[i]);
            return 1;
        }
    }
    printf("ok\n");
    return 0;
}

int main(int argc, char *argv[]) {
    if ((argc == 3 || argc == 4) && strcmp(argv[2], "echo") == 0) {
        int burst = argc == 4 ? atoi(argv[3]) : 256;
        return check_echo(argv[1], burst < 1 || burst > 256 ? 256 : burst);
    }
    if (argc == 7 && strcmp(argv[6], "refused") == 0) {
        return check_refused(argv[1], argv + 2);
    }
    if (argc == 10) {
        return check_format(argv[1], argv + 2, argv + 6);
    }
    fprintf(stderr, "usage: uart_format_test DEVICE BAUD DATA STOP PARITY SPEED BITS STOPS "
                    "none|odd|even\n       uart_format_test DEVICE BAUD DATA STOP PARITY refused\n"
                    "       uart_format_test DEVICE echo [BURST]\n");
    return 2;
}
