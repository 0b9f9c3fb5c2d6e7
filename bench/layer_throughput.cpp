// Block throughput of serial_send and serial_receive through a pseudo-terminal, beside raw
// write and read of the same blocks on the same descriptor. A block's time is the whole
// transfer: the far end takes (send) or gives (receive) it, as the echo peer would.
//
// A pty's transfer time varies by tens of percent from one block to the next (wake-ups of the
// tty's work queue), so layer and raw blocks alternate within one run and their medians are
// compared: counters layer_us, raw_us and ratio (layer / raw).
#include "plug.h"
#include "serial_port.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Line {
    int master = -1;
    int slave = -1;
    int port = -1;
    Line() {
        std::string path;
        if (plug_open_pty(&master, &slave, &path) == 0) {
            port = serial_open(path.c_str(), 115200, 8, 1, PARITY_NONE);
        }
    }
    ~Line() {
        serial_close(port);
        close(slave);
        close(master);
    }
};

// Moves n bytes with one call of transfer after another; false if one fails.
template <typename Transfer> bool all(char *bytes, size_t n, Transfer transfer) {
    for (size_t done = 0; done < n;) {
        long moved = transfer(bytes + done, n - done);
        if (moved <= 0) {
            return false;
        }
        done += static_cast<size_t>(moved);
    }
    return true;
}

bool send_block(const Line &line, std::vector<char> &block, bool layer) {
    size_t n = block.size();
    std::vector<char> far(n);
    return all(block.data(), n,
               [&](char *bytes, size_t left) -> long {
                   return layer ? serial_send(line.port, bytes, static_cast<int>(left), 1)
                                : write(line.port, bytes, left);
               }) &&
           all(far.data(), n,
               [&](char *bytes, size_t left) -> long { return read(line.master, bytes, left); });
}

bool receive_block(const Line &line, std::vector<char> &block, bool layer) {
    size_t n = block.size();
    std::vector<char> far(n, 'B');
    return all(far.data(), n,
               [&](char *bytes, size_t left) -> long { return write(line.master, bytes, left); }) &&
           all(block.data(), n, [&](char *bytes, size_t left) -> long {
               return layer ? serial_receive(line.port, bytes, static_cast<int>(left), 1000)
                            : read(line.port, bytes, left);
           });
}

double median_us(std::vector<double> &times) {
    if (times.empty()) {
        return 0;
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

template <bool (*move)(const Line &, std::vector<char> &, bool)>
void paired(benchmark::State &state) {
    Line line;
    std::vector<char> block(static_cast<size_t>(state.range(0)), 'A');
    std::vector<double> layer, raw;
    layer.reserve(static_cast<size_t>(state.max_iterations));
    raw.reserve(static_cast<size_t>(state.max_iterations));
    bool layer_first = true;
    for (auto _ : state) {
        for (bool use_layer : {layer_first, !layer_first}) {
            auto start = std::chrono::steady_clock::now();
            bool moved = move(line, block, use_layer);
            std::chrono::duration<double, std::micro> took =
                std::chrono::steady_clock::now() - start;
            if (!moved) {
                state.SkipWithError("the line failed");
                return;
            }
            (use_layer ? layer : raw).push_back(took.count());
        }
        layer_first = !layer_first;
    }
    double layer_us = median_us(layer);
    double raw_us = median_us(raw);
    state.counters["layer_us"] = layer_us;
    state.counters["raw_us"] = raw_us;
    state.counters["ratio"] = raw_us > 0 ? layer_us / raw_us : 0;
}

BENCHMARK(paired<send_block>)->Name("send")->Arg(1)->Arg(64)->Arg(4096);
BENCHMARK(paired<receive_block>)->Name("receive")->Arg(1)->Arg(64)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
