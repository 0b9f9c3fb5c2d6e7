// The system calls of the layer and the program, seen and steered by a test. Programs that link
// layer_hooks.cpp link with -Wl,--wrap= each of select, ioctl, usleep, nanosleep,
// clock_nanosleep, tcgetattr, tcsetattr, close and read, so that those calls come here:
// - another program on the port, at the worst moment: an action that runs right after the next
//   select of the code under test reports readiness, before that code reads or writes;
// - the time limits the code under test gives select and the pauses it asks usleep for, and
//   when;
// - a driver's count of output still queued (TIOCOUTQ), as a port whose output leaves slowly
//   or never would give it;
// - a kernel that refuses the sleep calls, as one built without its 32-bit time calls refuses
//   those that a 32-bit board's C library makes;
// - a driver that fails to read or to apply terminal settings;
// - a line that sends faster than it is read;
// - a driver that hands input over byte by byte, and a port that reads nothing, as a hung-up
//   one does, while errno still holds what an earlier call left;
// - a driver that holds the last close of a port until a signal, as Linux's USB serial
//   drivers do while output that cannot leave is queued.
#ifndef TESTS_LAYER_HOOKS_H
#define TESTS_LAYER_HOOKS_H

#include <chrono>
#include <functional>
#include <vector>

// Runs action once, after the next select that reports a ready descriptor.
void after_next_ready_select(std::function<void()> action);

// A wait that select or usleep was asked for: when, and its time limit.
struct AskedWait {
    std::chrono::steady_clock::time_point asked;
    std::chrono::microseconds limit;
};

// While one exists, every select with a time limit and every usleep that is not refused is
// recorded; waits() returns them in order.
class RecordedWaits {
  public:
    RecordedWaits();
    ~RecordedWaits();
    RecordedWaits(const RecordedWaits &) = delete;
    RecordedWaits &operator=(const RecordedWaits &) = delete;
    std::vector<AskedWait> waits() const;
    // Returns the seconds from start to the end of the wait that ends last (0 without waits).
    double last_end_s(std::chrono::steady_clock::time_point start) const;
    // Returns how many of the waits were asked for exactly limit.
    int count(std::chrono::microseconds limit) const;
};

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

// The terminal calls a FailingCall can make fail.
enum class TerminalCall { none, tcgetattr, tcsetattr };

// While one exists, call number nth of call (counting from 1, from its creation) fails with EIO.
// A failing tcgetattr still fills in the settings, so that code which ignored the failure would
// go on with what the device holds.
class FailingCall {
  public:
    FailingCall(TerminalCall call, int nth);
    ~FailingCall();
    FailingCall(const FailingCall &) = delete;
    FailingCall &operator=(const FailingCall &) = delete;
};

// While one exists, the terminals of the thread that made it always have input: a select for
// input reports them ready at once, and a read returns as many bytes of noise as it asks for, as
// from a line that sends faster than it is read. Other threads see the real terminals.
class BabblingTerminals {
  public:
    BabblingTerminals();
    ~BabblingTerminals();
    BabblingTerminals(const BabblingTerminals &) = delete;
    BabblingTerminals &operator=(const BabblingTerminals &) = delete;
};

// While one exists, every read of a terminal by the thread that made it takes one byte at most,
// as from a driver that hands input over as it arrives: of two bytes that came together, the
// second waits for the next read. Other threads read as usual.
class OneByteReads {
  public:
    OneByteReads();
    ~OneByteReads();
    OneByteReads(const OneByteReads &) = delete;
    OneByteReads &operator=(const OneByteReads &) = delete;
};

// While one exists, the next count reads of a terminal by the thread that made it return 0, as
// a read of a hung-up port does, and leave errno at error, as an earlier call may have left it;
// reads after those are real. made() tells how many reads returned 0.
class EmptyReads {
  public:
    EmptyReads(int count, int error);
    ~EmptyReads();
    EmptyReads(const EmptyReads &) = delete;
    EmptyReads &operator=(const EmptyReads &) = delete;
    int made() const;
};

// While one exists, a close of a terminal waits for a signal first, as long as hold_s at most.
// ended_by_signal() tells whether every held close ended by a signal.
class HeldCloses {
  public:
    explicit HeldCloses(int hold_s);
    ~HeldCloses();
    HeldCloses(const HeldCloses &) = delete;
    HeldCloses &operator=(const HeldCloses &) = delete;
    int held() const;             // closes held so far
    bool ended_by_signal() const; // every one of them ended by a signal
};

#endif
