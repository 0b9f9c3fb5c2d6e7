"""What a run of loopback_test prints with -l, the bytes it puts on the line, and what stty -a
shows of a port it left raw: the harness's one source of them (the C++ fixture has its own, and
expected_log_test holds the two equal)."""

LETTERS = "ABCD"
# A run's exit status, as a shell sees it (loopback.h's loopback_result: 0, -2, -1): passed, not
# passed, the port not opened and configured.
PASSED = 0
NOT_PASSED = 254
OPEN_FAILED = 255


def pattern(count):
    """The first COUNT bytes a run puts on the line (A, B, C, D, A, ...), as text."""
    return "".join(LETTERS[i % 4] for i in range(count))


def pass_log(passes, sends_fail_from=0):
    """The "-l" lines of PASSES passes whose sends fail from pass SENDS_FAIL_FROM on (counting
    from 1; 0: every send succeeds)."""
    log, errors = "", 0
    for number in range(1, passes + 1):
        if sends_fail_from and number >= sends_fail_from:
            errors += 1
        log += f"\r\nSend char'{LETTERS[(number - 1) % 4]}'...\r\nErrors {errors}"
    return log


def run_log(passes, compare_errors, sends_fail_from=0):
    """The whole "-l" log of a run of PASSES passes with COMPARE_ERRORS compare errors, whose
    sends fail from pass SENDS_FAIL_FROM on (0: none fails)."""
    errors = passes - sends_fail_from + 1 if sends_fail_from else 0
    verdict = "Test is passed" if compare_errors == 0 else "Test is NOT passed"
    return (f"\r\nSerial Port Loopback Test.{pass_log(passes, sends_fail_from)}\r\n{verdict}"
            f"\r\nCommunication errors: {errors}\r\nCompare errors: {compare_errors}")


def refused_log(device):
    """The "-l" log of a run that could not open and configure DEVICE."""
    return f"\r\nSerial Port Loopback Test.Failed open serial port: '{device}'"


def raw_stty_words(build):
    """What stty -a shows of a port that loopback_test left raw in the build's line format (the
    build's facts)."""
    words = [f"speed {build['LOOPBACK_BAUD']} baud", f"cs{build['LOOPBACK_DATA_BITS']}",
             "-cmspar", "cread", "clocal", "-crtscts", "ignbrk", "-brkint", "-icrnl", "-ixon",
             "-ixoff", "-istrip", "-inpck", "-parmrk", "-igncr", "-opost", "-isig", "-icanon",
             "-echo", "min = 1", "time = 1"]
    words += {"NONE": ["-parenb", "-parodd"], "ODD": ["parenb", "parodd"],
              "EVEN": ["parenb", "-parodd"]}[build["LOOPBACK_PARITY"]]
    words.append("cstopb" if build["LOOPBACK_STOP_BITS"] == "2" else "-cstopb")
    return words


def counts(log):
    """The communication and compare errors a "-l" log reports, as (COMMUNICATION, COMPARE);
    None for a count it does not give."""
    found = {}
    for line in log.replace("\r", "").split("\n"):
        for key in ("Communication errors: ", "Compare errors: "):
            if line.startswith(key) and line[len(key):].isdigit():
                found[key] = int(line[len(key):])
    return found.get("Communication errors: "), found.get("Compare errors: ")
