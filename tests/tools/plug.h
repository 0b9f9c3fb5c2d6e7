// The far end of a pseudo-terminal as a loopback plug: what arrives is echoed back, with
// optional faults. Used by the loopback_plug tool and by in-process tests.
#ifndef PLUG_H
#define PLUG_H

#include <chrono>
#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

// Faults on the line. Bytes are numbered from 1 in the order they arrive; 0 turns a fault off.
struct PlugFaults {
    bool silent = false;        // nothing is echoed (an open line)
    bool output_held = false;   // the port takes every byte and none reaches the line, as a
                                // UART's whose output another program suspended
    bool second_reader = false; // another program reads the port too: loopback_plug starts it
                                // (plug_start_reader); plug_serve does nothing about it
    int drop = 0;               // this byte gets no echo
    int corrupt = 0;            // this byte comes back with every bit inverted
    int doubled = 0;            // this byte comes back twice
    int noise = 0;              // this byte's echo is followed by a burst of noise
    int late = 0;               // this byte's echo comes after its pass's read-back
    int delay_ms = 0;           // every echo comes this late
    int hangup = 0; // when this byte arrives the far end closes, as when a cable is pulled
    int babble = 0; // from this byte on the far end sends noise without a pause, for ever
};

// A command-line option of loopback_plug that sets one member of PlugFaults: a switch sets a
// bool member, an option with an argument an int member to a number from 1 to largest.
struct PlugOption {
    const char *name;               // --name
    const char *argument = nullptr; // its argument in the help; nullptr for a switch
    bool PlugFaults::*flag = nullptr;
    int PlugFaults::*number = nullptr;
    int largest = 0;
    std::string help;
};

// The faults' options, one row each: loopback_plug's usage and parsing, and plug_arguments.
const std::vector<PlugOption> &plug_options();

// The command-line options, from plug_options(), that give loopback_plug these faults.
std::vector<std::string> plug_arguments(const PlugFaults &faults);

// An echo that is not due yet.
struct HeldEcho {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
};

struct Plug {
    int master = -1; // the far end of the line; -1 once it has hung up
    int slave = -1;  // the plug's own descriptor of the port
    PlugFaults faults;
    std::string line; // every byte that arrived, in order
    int record = -1;  // if not -1, every arriving byte is also written here at once
    int times = -1;   // if not -1, a line per arriving byte: its CLOCK_MONOTONIC time in ns
    std::deque<HeldEcho> held; // late or delayed echoes, in the order they fall due
};

// Opens a pseudo-terminal pair, both ends close-on-exec; the slave is opened too, so the line
// stays up while the program under test opens and closes it. Returns 0, or -1 on failure.
int plug_open_pty(int *master, int *slave, std::string *slave_path);

// Waits up to timeout_ms for bytes on plug->master and answers them.
// Returns the number of bytes that arrived, or -1 once the line is gone.
int plug_serve(Plug *plug, int timeout_ms);

// Starts a second reader of the port (plug->slave), as another program (a getty, a modem
// manager) would be: a process that waits with select until the port is readable, then reads
// it, over and over. Returns its process id (stop it with SIGKILL), or -1 on failure.
pid_t plug_start_reader(const Plug *plug);

#endif
