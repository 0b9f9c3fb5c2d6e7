// The loopback test: sends A, B, C, D, A, ... one byte per pass through a port whose TX is
// wired to its RX, reads each byte back and reports whether every byte returned unchanged.
#ifndef LOOPBACK_H
#define LOOPBACK_H

// Runs the test on device for passes passes; passes 0 (or below) transmits forever and never
// reads back.
// argv[1] "-l" logs every pass and the verdict, "-s" prints the verdict digit (0 passed).
// Returns 0 passed, -2 not passed, -1 when the port could not be opened and configured.
int loopback_run(int argc, const char *const argv[], const char *device, int passes);

#endif
