#include "plug.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

void put(int fd, const std::string &bytes) {
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) < 0) {
        // The line is gone; the next read reports it.
    }
}

std::string echo_of(const PlugFaults &faults, int number, char byte) {
    if (faults.silent || number == faults.drop) {
        return "";
    }
    std::string echo(number == faults.doubled ? 2 : 1, byte);
    if (number == faults.corrupt) {
        echo[0] = static_cast<char>(~byte);
    }
    if (number == faults.noise) {
        for (int i = 0; i < faults.noise_bytes; i++) {
            echo += static_cast<char>(0x80 | (i & 0x7f));
        }
    }
    return echo;
}

} // namespace

int plug_open_pty(int *master, int *slave, std::string *slave_path) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0) {
        return -1;
    }
    const char *name = nullptr;
    if (grantpt(*master) == 0 && unlockpt(*master) == 0) {
        name = ptsname(*master);
    }
    *slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (*slave < 0) {
        close(*master);
        return -1;
    }
    *slave_path = name;
    return 0;
}

int plug_serve(Plug *plug, int timeout_ms) {
    struct pollfd ready = {plug->master, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) {
        return 0;
    }
    char bytes[256];
    ssize_t got = read(plug->master, bytes, sizeof bytes);
    if (got <= 0) {
        return -1;
    }
    if (plug->record != -1) {
        put(plug->record, std::string(bytes, static_cast<size_t>(got)));
    }
    std::string answer;
    for (ssize_t i = 0; i < got; i++) {
        plug->line += bytes[i];
        answer += echo_of(plug->faults, static_cast<int>(plug->line.size()), bytes[i]);
    }
    put(plug->master, answer);
    return static_cast<int>(got);
}
