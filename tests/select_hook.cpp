#include "select_hook.h"

#include <sys/select.h>

namespace {

std::function<void()> pending;

} // namespace

void after_next_ready_select(std::function<void()> action) { pending = std::move(action); }

extern "C" int __real_select(int count, fd_set *readable, fd_set *writable, fd_set *failed,
                             struct timeval *limit);

extern "C" int __wrap_select(int count, fd_set *readable, fd_set *writable, fd_set *failed,
                             struct timeval *limit) {
    int ready = __real_select(count, readable, writable, failed, limit);
    if (ready > 0 && pending) {
        std::function<void()> action = std::move(pending);
        pending = nullptr;
        action();
    }
    return ready;
}
