#!/usr/bin/env python3
"""The loopback test written the way a user would otherwise write it, with pyserial.

usage: loopback.py PORT PASSES PAUSE_MS ECHO_WAIT_MS SEND_LIMIT_S BAUD DATA_BITS STOP_BITS PARITY

Same line format, pattern, pause and read-back as loopback_test (bench/run gives it the build's
timing and format; PARITY is NONE, ODD or EVEN):
sends A, B, C, D, ... one byte per pass with a SEND_LIMIT_S limit, sleeps PAUSE_MS, reads the
echo back waiting at most ECHO_WAIT_MS more, and counts a pass whose echo is missing,
different or followed by other bytes. Exits 0 passed, 254 not passed, 255 when the
port cannot be opened.
"""
import sys
import time

import serial


def main():
    """Runs the loopback test on the port named by its arguments; returns its exit status."""
    path, passes = sys.argv[1], int(sys.argv[2])
    pause_s, echo_wait_s, send_limit_s = int(sys.argv[3]) / 1000, int(sys.argv[4]) / 1000, \
        int(sys.argv[5])
    baud, data_bits, stop_bits, parity = int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8]), \
        sys.argv[9][0]
    try:
        port = serial.Serial(path, baud, bytesize=data_bits, parity=parity, stopbits=stop_bits,
                             timeout=echo_wait_s, write_timeout=send_limit_s)
    except serial.SerialException:
        return 255
    port.reset_input_buffer()
    compare_errors = 0
    tx_char = ord("A")
    for _ in range(passes):
        try:
            port.write(bytes([tx_char]))
        except serial.SerialTimeoutException:
            pass
        time.sleep(pause_s)
        echo = port.read(1)
        if echo != bytes([tx_char]) or port.in_waiting:
            compare_errors += 1
            port.reset_input_buffer()
        tx_char = tx_char + 1 if tx_char < ord("D") else ord("A")
    port.close()
    return 254 if compare_errors else 0


if __name__ == "__main__":
    sys.exit(main())
