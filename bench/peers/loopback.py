#!/usr/bin/env python3
"""The loopback test written the way a user would otherwise write it, with pyserial.

usage: loopback.py PORT PASSES

Same pattern, pause and read-back as loopback_test: sends A, B, C, D, ... one byte per pass,
sleeps 100 ms, reads the echo back waiting at most 100 ms more, and counts a pass whose echo
is missing, different or followed by other bytes. Exits 0 passed, 254 not passed, 255 when the
port cannot be opened.
"""
import sys
import time

import serial


def main():
    path, passes = sys.argv[1], int(sys.argv[2])
    try:
        port = serial.Serial(path, 9600, bytesize=8, parity="N", stopbits=1, timeout=0.1,
                             write_timeout=1)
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
        time.sleep(0.1)
        echo = port.read(1)
        if echo != bytes([tx_char]) or port.in_waiting:
            compare_errors += 1
            port.reset_input_buffer()
        tx_char = tx_char + 1 if tx_char < ord("D") else ord("A")
    port.close()
    return 254 if compare_errors else 0


if __name__ == "__main__":
    sys.exit(main())
