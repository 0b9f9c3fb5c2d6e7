/*
 * serial_port.h - open a serial device in raw mode and move bytes with a time limit.
 *
 * Every function returns an int: zero or above on success (a handle, a byte count or 0),
 * otherwise one of the SERIAL_ERR_* codes below. Nothing is printed and errno is not reported;
 * the layer keeps no state between calls. A handle is an open file descriptor; the timed
 * transfers take handles from 0 to FD_SETSIZE - 1 only.
 *
 * A handle from serial_open is non-blocking and close-on-exec: serial_send and serial_receive
 * are the timed interface, and no call outlasts its time limit, whatever the port's carrier,
 * flow control or other readers and writers do. A wait cut short by a signal goes on for the
 * rest of the limit. (A caller that wants a blocking descriptor clears O_NONBLOCK with fcntl;
 * its reads then wait for a byte and 0.1 s for more, and the limits here no longer hold.)
 *
 * Usable from C and C++.
 */
#ifndef SERIAL_PORT_H
#define SERIAL_PORT_H

#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes (all negative). */
enum serial_result {
    SERIAL_ERR_OPEN = -1,    /* opening the device node failed */
    SERIAL_ERR_FLUSH = -2,   /* discarding pending input failed; the handle has been closed */
    SERIAL_ERR_CONFIG = -3,  /* applying the line settings failed; the handle has been closed */
    SERIAL_ERR_HANDLE = -4,  /* the handle is negative; nothing was done */
    SERIAL_ERR_ARGS = -5,    /* no buffer, a length below 1, a negative limit, or a bad handle */
    SERIAL_ERR_RX_WAIT = -6, /* no data arrived within the time limit, or the wait failed */
    SERIAL_ERR_RX_READ = -7, /* the read returned end of file or an error */
    SERIAL_ERR_TX_WAIT = -8, /* not ready for output within the time limit, or the wait failed */
    SERIAL_ERR_TX_WRITE = -9 /* the write returned 0 or an error */
};

/* Parity codes for serial_open. */
enum serial_parity {
    PARITY_NONE = 0, /* no parity bit */
    PARITY_ODD = 1,  /* odd parity */
    PARITY_EVEN = 2  /* even parity */
};

/*
 * Opens path read-write (never as controlling terminal, without waiting for carrier),
 * discards pending input and sets it raw: baud (300 to 115200, anything else is 9600),
 * data_bits 5 to 7 (anything else is 8), stop_bits 2 (anything else is 1), parity a PARITY_*
 * code (anything else is none; never mark or space), modem lines ignored, no flow control.
 * Settings the device did not keep count as a failure to apply them. Returns the handle, or
 * SERIAL_ERR_OPEN, SERIAL_ERR_FLUSH or SERIAL_ERR_CONFIG.
 */
int serial_open(const char *path, int baud, int data_bits, int stop_bits, int parity);

/*
 * Closes handle. Output still queued first gets the time it needs at the port's rate, and 0.1 s
 * more; what has not left by then, or when a signal cuts the wait short, cannot leave and is
 * discarded, so that a stuck port does not hold the close. Returns 0 (whatever close reports),
 * or SERIAL_ERR_HANDLE if handle is negative. (A driver that cannot discard output, such as
 * Linux's USB serial and CDC-ACM drivers, still waits in close for up to the port's
 * closing_wait, 30 s by default; a signal ends that wait.)
 */
int serial_close(int handle);

/*
 * Waits up to timeout_s whole seconds (0: no wait) for the port to accept output and writes
 * what it takes. Returns the bytes written (1 to length; the rest is the caller's to send
 * again), or SERIAL_ERR_ARGS, SERIAL_ERR_TX_WAIT, SERIAL_ERR_TX_WRITE.
 */
int serial_send(int handle, const void *data, int length, int timeout_s);

/*
 * Waits up to timeout_ms milliseconds (0: no wait) for input and returns at once with what has
 * arrived: the bytes read (1 to length), or SERIAL_ERR_ARGS, SERIAL_ERR_RX_WAIT,
 * SERIAL_ERR_RX_READ. Bytes arriving after a SERIAL_ERR_RX_WAIT stay for the next call.
 */
int serial_receive(int handle, void *buffer, int length, int timeout_ms);

/* The parts of serial_open that touch no device. */

/* Returns the speed code for baud bits per second; B9600 for a rate not in the table. */
speed_t baud_to_speed(int baud);

/*
 * Changes *settings in place into what serial_open applies for these line settings; fields
 * it does not name keep their values. Returns 0.
 */
int serial_make_raw(struct termios *settings, int baud, int data_bits, int stop_bits, int parity);

/* Returns 1 if *applied holds every field serial_make_raw set in *wanted, else 0. */
int serial_settings_kept(const struct termios *wanted, const struct termios *applied);

#ifdef __cplusplus
}
#endif

#endif
