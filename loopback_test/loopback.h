// The loopback test: sends A, B, C, D, A, ... one byte per pass through a port whose TX is
// wired to its RX, reads each byte back and reports whether every byte returned unchanged.
#ifndef LOOPBACK_H
#define LOOPBACK_H

// What loopback_run returns. main returns it: the exit status is its low 8 bits.
enum loopback_result {
    LOOPBACK_PASSED = 0,       // every byte came back unchanged: status 0
    LOOPBACK_OPEN_FAILED = -1, // the port could not be opened and configured: status 255
    LOOPBACK_NOT_PASSED = -2   // a byte was missing, changed or joined by others: status 254
};

// Runs the test on device for passes passes; passes 0 (or below) transmits forever and never
// reads back.
// argv[1] "-l" logs every pass and the verdict, "-s" prints the verdict digit (0 passed).
// Returns a loopback_result.
int loopback_run(int argc, const char *const argv[], const char *device, int passes);

#endif
