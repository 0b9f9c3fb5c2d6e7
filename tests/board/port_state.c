/*
 * port_state: another program on a board's serial port, for the state tests. Built for the
 * board.
 *
 *   port_state DEVICE hold stop|xoff|exclusive|ldisc N
 *     opens DEVICE and holds it open until SIGTERM, with its output suspended (tcflow TCOOFF),
 *     with IXON and IXOFF set and an XOFF sent out (on a looped-back line the port receives
 *     it), with exclusive access (TIOCEXCL), or with line discipline N (TIOCSETD)
 *   port_state DEVICE rs485 on|off
 *     turns RS-485 mode on (RTS on send) or off (TIOCSRS485); the driver keeps it between opens
 *   port_state DEVICE rs485
 *     prints the RS-485 mode the driver holds (TIOCGRS485): "on", "off" or "none" (no support)
 *
 * Prints "held", "ok" or the mode, or "FAIL: " and the reason, on one line; exits 0 or 1.
 * Opening does not wait for carrier.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

/* RS-485 settings as the kernel's <linux/serial.h> has them (musl brings no kernel headers). */
struct rs485_settings {
    unsigned int flags;
    unsigned int delay_rts_before_send;
    unsigned int delay_rts_after_send;
    unsigned int padding[5];
};
#define RS485_ENABLED 1u
#define RS485_RTS_ON_SEND 2u

static volatile sig_atomic_t stop;

static void on_term(int signal) {
    (void)signal;
    stop = 1;
}

static int fail(const char *why) {
    printf("FAIL: %s\n", why);
    return 1;
}

static int apply_hold(int port, const char *how, const char *number) {
    if (strcmp(how, "stop") == 0) {
        return tcflow(port, TCOOFF);
    }
    if (strcmp(how, "xoff") == 0) {
        struct termios settings;
        if (tcgetattr(port, &settings) != 0) {
            return -1;
        }
        settings.c_iflag |= IXON | IXOFF;
        if (tcsetattr(port, TCSANOW, &settings) != 0) {
            return -1;
        }
        const char xoff = settings.c_cc[VSTOP];
        int sent = (int)write(port, &xoff, 1);
        usleep(300000); /* time for it to come back */
        return sent == 1 ? 0 : -1;
    }
    if (strcmp(how, "exclusive") == 0) {
        return ioctl(port, TIOCEXCL);
    }
    if (strcmp(how, "ldisc") == 0 && number) {
        int discipline = atoi(number);
        return ioctl(port, TIOCSETD, &discipline);
    }
    return -1;
}

static int hold(int port, const char *how, const char *number) {
    signal(SIGTERM, on_term);
    if (apply_hold(port, how, number) != 0) {
        return fail(how);
    }
    printf("held\n");
    fflush(stdout);
    while (!stop) {
        pause();
    }
    if (strcmp(how, "stop") == 0) {
        /* What was held goes out now, and comes back while the port is still open. */
        tcflow(port, TCOON);
        tcdrain(port);
        usleep(300000);
    }
    return 0;
}

static int rs485(int port, const char *mode) {
    struct rs485_settings settings;
    memset(&settings, 0, sizeof settings);
    if (!mode) {
        if (ioctl(port, TIOCGRS485, &settings) != 0) {
            printf("none\n");
            return 0;
        }
        printf("%s\n", settings.flags & RS485_ENABLED ? "on" : "off");
        return 0;
    }
    if (strcmp(mode, "on") == 0) {
        settings.flags = RS485_ENABLED | RS485_RTS_ON_SEND;
    }
    if (ioctl(port, TIOCSRS485, &settings) != 0) {
        return fail("TIOCSRS485");
    }
    printf("ok\n");
    return 0;
}

int main(int argc, char *argv[]) {
    if (argc < 3 || (strcmp(argv[2], "hold") == 0 && argc < 4)) {
        fprintf(stderr, "usage: port_state DEVICE hold stop|xoff|exclusive|ldisc N\n"
                        "       port_state DEVICE rs485 [on|off]\n");
        return 2;
    }
    int port = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port < 0) {
        return fail("open");
    }
    if (strcmp(argv[2], "hold") == 0) {
        return hold(port, argv[3], argc > 4 ? argv[4] : NULL);
    }
    if (strcmp(argv[2], "rs485") == 0) {
        return rs485(port, argc > 3 ? argv[3] : NULL);
    }
    return fail("unknown mode");
}
