"""What loopback_test prints with -l, for test_loopback.py. The suite checks these against the
C++ and shell versions of the same logs (tests/expected_log_test.cpp)."""


def run_log(passes, compare_errors):
    """The whole "-l" log of a run of PASSES passes whose sends all succeed."""
    log = "\r\nSerial Port Loopback Test."
    for byte in range(passes):
        log += f"\r\nSend char'{'ABCD'[byte % 4]}'...\r\nErrors 0"
    log += "\r\nTest is passed" if compare_errors == 0 else "\r\nTest is NOT passed"
    return log + f"\r\nCommunication errors: 0\r\nCompare errors: {compare_errors}"


def refused_log(device):
    """The "-l" log of a run that could not open and configure DEVICE."""
    return f"\r\nSerial Port Loopback Test.Failed open serial port: '{device}'"
