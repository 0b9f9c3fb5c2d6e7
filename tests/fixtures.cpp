/*
 * Sets up the far end of a test's serial line and composes the text a run should give. Pty owns
 * both descriptors of the pair; EchoPeer borrows the master, never closes it, and serves it from
 * its own thread until stopped. The log builders work from pass counts alone and touch no
 * descriptor.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

Pty::Pty() {
    if (plug_open_pty(&master, &slave, &slave_path) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
    }
}

Pty::~Pty() {
    hang_up();
    if (slave >= 0) {
        close(slave);
    }
}

void Pty::hang_up() {
    if (master >= 0) {
        close(master);
        // The destructor calls hang_up again; -1 keeps it from closing a number that may by then
        // belong to another file.
        master = -1;
    }
}

EchoPeer::EchoPeer(int master, const PlugFaults &faults) {
    plug_.master = master;
    plug_.faults = faults;
    thread_ = std::thread([this] {
        // Signals are for the test's own thread, where the code under test waits.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        while (!stopping_ && plug_serve(&plug_, 20) >= 0) {
        }
    });
}

EchoPeer::~EchoPeer() { stop(); }

std::string EchoPeer::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    // Read only after the join, when the serving thread can no longer be writing to it.
    return plug_.line;
}

std::string read_available(int fd, int timeout_ms) {
    std::string got;
    struct pollfd ready = {fd, POLLIN, 0};
    // The full timeout applies until the first bytes arrive, then each further wait is 50 ms.
    while (poll(&ready, 1, got.empty() ? timeout_ms : 50) > 0) {
        char bytes[512];
        ssize_t n = read(fd, bytes, sizeof bytes);
        if (n <= 0) {
            break;
        }
        got.append(bytes, static_cast<size_t>(n));
    }
    return got;
}

int open_descriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir && readdir(dir)) {
        count++;
    }
    if (dir) {
        closedir(dir);
    }
    return count - 3; // ".", ".." and the directory's own descriptor
}

std::string pattern(int passes) {
    std::string bytes;
    for (int i = 0; i < passes; i++) {
        bytes += static_cast<char>('A' + i % 4);
    }
    return bytes;
}

std::string verbose_log(int passes, int compare_errors, int sends_fail_from) {
    std::string log = "\r\nSerial Port Loopback Test.";
    int comm_errors = 0;
    for (int pass = 1; pass <= passes; pass++) {
        log += std::string("\r\nSend char'") + static_cast<char>('A' + (pass - 1) % 4) + "'...";
        // Adds 1 for each failed pass: with 5 passes failing from 2, the count ends at 4.
        comm_errors += sends_fail_from && pass >= sends_fail_from;
        log += "\r\nErrors " + std::to_string(comm_errors);
    }
    // Compare errors alone decide the verdict; communication errors are just reported.
    log += compare_errors ? "\r\nTest is NOT passed" : "\r\nTest is passed";
    log += "\r\nCommunication errors: " + std::to_string(comm_errors);
    log += "\r\nCompare errors: " + std::to_string(compare_errors);
    return log;
}

std::string refused_log(const std::string &device) {
    return "\r\nSerial Port Loopback Test.Failed open serial port: '" + device + "'";
}
