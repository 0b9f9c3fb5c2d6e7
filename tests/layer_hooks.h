// The system calls of the layer and the program, seen and steered by a test. Programs that link
// layer_hooks.cpp link with -Wl,--wrap= each of select, ioctl, usleep, nanosleep and
// clock_nanosleep, so that those calls come here:
// - another program on the port, at the worst moment: an action that runs right after the next
//   select of the code under test reports readiness, before that code reads or writes;
// - a driver's count of output still queued (TIOCOUTQ), as a port whose output leaves slowly
//   or never would give it;
// - a kernel that refuses the sleep calls, as one built without its 32-bit time calls refuses
//   those that a 32-bit board's C library makes.
#ifndef TESTS_LAYER_HOOKS_H
#define TESTS_LAYER_HOOKS_H

#include <functional>

// Runs action once, after the next select that reports a ready descriptor.
void after_next_ready_select(std::function<void()> action);

// From now on TIOCOUTQ answers what queued() returns; an empty function gives the driver's
// answer again.
void fake_output_queue(std::function<int()> queued);

// While one exists, every usleep, nanosleep and clock_nanosleep of the program (its other
// threads' too) fails at once with error.
class RefusedSleeps {
  public:
    explicit RefusedSleeps(int error);
    ~RefusedSleeps();
    RefusedSleeps(const RefusedSleeps &) = delete;
    RefusedSleeps &operator=(const RefusedSleeps &) = delete;
};

#endif
