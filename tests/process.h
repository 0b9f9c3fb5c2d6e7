// Fixtures for running loopback_test as a process: behind the loopback_plug tool on the device
// link that the pty builds open, or alone.
#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include "plug.h"
#include "programs.h"

#include <string>
#include <vector>

extern const char *const kLink;   // the device node the pty builds of loopback_test open
extern const char *const kRecord; // where the plug records what the line carried

// A build of loopback_test that opens kLink: its file and the passes of its run.
struct Build {
    const char *file;
    int passes;
};
inline constexpr Build kPtyRun = {LOOPBACK_TEST_PTY, LOOPBACK_DEFAULT_PASSES};
inline constexpr Build kShortRun = {LOOPBACK_TEST_SHORT, LOOPBACK_SHORT_PASSES};
inline constexpr Build kLongRun = {LOOPBACK_TEST_LONG, LOOPBACK_LONG_PASSES};

struct Outcome {
    std::string out;        // standard output
    int status = -1;        // exit status, or 128 + the signal that ended it
    double seconds = 0;     // from start to end
    double cpu_seconds = 0; // user and system time of the process and its children
};

// The command line that runs program with args (under the emulator in a cross build).
std::vector<std::string> command(const char *program, const std::vector<std::string> &args);

// The longest a run of the tests' builds may take: the longest build's passes, each waiting out
// its send limit, the pause and the echo wait, and the close's limit, on a loaded machine
// (tests/lib/facts.cmake).
inline constexpr int kRunLimitS = LOOPBACK_RUN_LIMIT_S;

// Runs argv in a process group of its own with standard output captured. After signal_after_ms
// (if not 0) the group gets signal; after limit_s it is killed and the test fails.
Outcome run(const std::vector<std::string> &argv, int signal_after_ms = 0, int signal = 0,
            int limit_s = kRunLimitS);

// Runs program with args behind loopback_plug with faults, recording the line.
Outcome run_plugged(const char *program, const PlugFaults &faults,
                    const std::vector<std::string> &args, int signal_after_ms = 0, int signal = 0);

// The same for a command line of this machine's (such as a shell that runs the program).
Outcome run_plugged(const PlugFaults &faults, const std::vector<std::string> &command_line,
                    int signal_after_ms = 0, int signal = 0);

// The bytes the line carried in the last run_plugged.
std::string line_carried();

#endif
