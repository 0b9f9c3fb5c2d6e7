// The far end of a pseudo-terminal as a loopback plug: what arrives is echoed back, with
// optional faults. Used by the loopback_plug tool and by in-process tests.
#ifndef PLUG_H
#define PLUG_H

#include <chrono>
#include <string>

// Faults on the line. Bytes are numbered from 1 in the order they arrive; 0 turns a fault off.
struct PlugFaults {
    bool silent = false; // nothing is echoed (an open line)
    int drop = 0;        // this byte gets no echo
    int corrupt = 0;     // this byte comes back with every bit inverted
    int doubled = 0;     // this byte comes back twice
    int noise = 0;       // this byte's echo is followed by noise_bytes bytes of noise
    int noise_bytes = 300;
    int late = 0; // this byte's echo comes late_ms late
    int late_ms = 250;
    int hangup = 0;     // when this byte arrives the far end closes, as when a cable is pulled
    bool steal = false; // a second reader on the port takes what arrives (needs Plug::slave)
};

struct Plug {
    int master = -1; // the far end of the line; -1 once it has hung up
    int slave = -1;  // the plug's own descriptor of the port, for faults.steal
    PlugFaults faults;
    std::string line; // every byte that arrived, in order
    int record = -1;  // if not -1, every arriving byte is also written here at once
    int times = -1;   // if not -1, a line per arriving byte: its CLOCK_MONOTONIC time in ns
    std::string held; // a late echo, due at held_until
    std::chrono::steady_clock::time_point held_until;
};

// Opens a pseudo-terminal pair, both ends close-on-exec; the slave is opened too, so the line
// stays up while the program under test opens and closes it. Returns 0, or -1 on failure.
int plug_open_pty(int *master, int *slave, std::string *slave_path);

// Waits up to timeout_ms for bytes on plug->master and answers them.
// Returns the number of bytes that arrived, or -1 once the line is gone.
int plug_serve(Plug *plug, int timeout_ms);

#endif
