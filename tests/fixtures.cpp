#include "fixtures.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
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
        master = -1;
    }
}

EchoPeer::EchoPeer(int master, const PlugFaults &faults) {
    plug_.master = master;
    plug_.faults = faults;
    thread_ = std::thread([this] {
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
    return plug_.line;
}

std::string read_available(int fd, int timeout_ms) {
    std::string got;
    struct pollfd ready = {fd, POLLIN, 0};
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

std::string verbose_log(int passes, bool sends_fail, int compare_errors) {
    std::string log = "\r\nSerial Port Loopback Test.";
    for (int pass = 0; pass < passes; pass++) {
        log += std::string("\r\nSend char'") + static_cast<char>('A' + pass % 4) + "'...";
        log += "\r\nErrors " + std::to_string(sends_fail ? pass + 1 : 0);
    }
    log += compare_errors ? "\r\nTest is NOT passed" : "\r\nTest is passed";
    log += "\r\nCommunication errors: " + std::to_string(sends_fail ? passes : 0);
    log += "\r\nCompare errors: " + std::to_string(compare_errors);
    return log;
}
