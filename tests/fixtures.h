// Test fixtures: a pseudo-terminal pair as the serial line, an echo peer on its far end, and
// the output a run should give.
#ifndef TESTS_FIXTURES_H
#define TESTS_FIXTURES_H

#include "plug.h"

#include <atomic>
#include <string>
#include <thread>

// The code under test opens slave_path; the test plays the far end on master. slave is a
// descriptor of the slave side of the test's own (for settings and flow control).
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_path;

    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    void hang_up(); // closes the far end, as when the cable or adapter is pulled
};

// A loopback plug on a pty's master, served from a thread that takes no signals, until stop() or
// destruction.
class EchoPeer {
  public:
    EchoPeer(int master, const PlugFaults &faults);
    ~EchoPeer();
    std::string stop(); // returns every byte that arrived on the line

  private:
    Plug plug_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Everything that can be read from fd within timeout_ms, ending early after 50 ms of quiet
// once something has arrived.
std::string read_available(int fd, int timeout_ms);

// The number of descriptors this process holds open.
int open_descriptors();

// The bytes A, B, C, D, A, ... that a run of passes passes puts on the line.
std::string pattern(int passes);

// The "-l" log of a whole run; if sends_fail_from is not 0, every send from that pass on fails
// (passes count from 1).
std::string verbose_log(int passes, int compare_errors, int sends_fail_from = 0);

// The "-l" log of a run that could not open and configure device.
std::string refused_log(const std::string &device);

#endif
