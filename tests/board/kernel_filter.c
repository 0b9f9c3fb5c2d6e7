/*
 * kernel_filter: runs a program on this kernel as if it were another, as far as system calls go.
 * Built for the board.
 *
 *   kernel_filter floor|y2038 PROGRAM [ARG...]
 *
 * The program runs under a seccomp filter that answers ENOSYS to every system call the other
 * kernel does not have, and under this helper's trace. Before the program starts, the filter is
 * checked. Prints to standard error, each on one line,
 *   FILTER CHECK, clocksource NAME
 * (CHECK below; or "FILTER FAIL: " and the reason), and after the program ends
 *   FILTER_RUN_MS N
 * the milliseconds from the program's start to its end, measured by this helper, outside the
 * filter. Exits with the program's status (128 + the signal that ended it), or 127 if it could
 * not be run under the filter.
 *
 * floor: Linux 2.6.16, the first ARM EABI kernel. CHECK is "clock_gettime64 ENOSYS,
 * clock_gettime ok", and after the program ends it also prints
 *   FILTER_CLOCK_GETTIME N
 * the program's calls of clock_gettime (the old call that musl falls back to when
 * clock_gettime64 is refused), which the trace counts. The 2.6.16 ARM system call table ends
 * with set_mempolicy (321); openat (322) and every number after it came later (the *at calls at
 * the end of 2006, in 2.6.18's stable series; clock_gettime64 in 5.1). No call under 322 came
 * later: the gaps in the table were never filled. The ARM-private calls start at __ARM_NR_BASE
 * (0x0f0000): breakpoint, cacheflush, usr26, usr32 and set_tls (0x0f0005, since 2.6.12, which
 * musl's start-up makes) are older than 2.6.16; get_tls (0x0f0006) came in 4.15. So the filter
 * lets through the numbers under 322 and 0x0f0000 to 0x0f0005, and refuses every other.
 * A program whose clock read does not fall back gives the same log and status (the layer
 * reads the clock only to go on with a wait that a signal cut short, and to bound the close),
 * so the test needs the count to see it. A clock that the vDSO answers makes no system call at
 * all: the count is then 0, and the board's clocksource should be one that the vDSO cannot read.
 *
 * y2038: a kernel built without COMPAT_32BIT_TIME (from allnoconfig or tinyconfig, or to be
 * y2038-clean), which has none of the calls that take or give a 32-bit time (time32_calls
 * below) and keeps their *_time64 successors. CHECK is "clock_nanosleep ENOSYS,
 * clock_nanosleep_time64 ok": musl makes the 32-bit sleep call for every sleep that fits it, so
 * on such a kernel usleep fails, and FILTER_RUN_MS shows whether a program's pauses held.
 */
#include <elf.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Classic BPF and seccomp as the kernel's <linux/filter.h>, <linux/seccomp.h> and
 * <linux/audit.h> have them (musl brings no kernel headers). */
struct sock_filter {
    unsigned short code;
    unsigned char jt;
    unsigned char jf;
    unsigned int k;
};
struct sock_fprog {
    unsigned short len;
    struct sock_filter *filter;
};
#define LOAD_WORD 0x20 /* BPF_LD | BPF_W | BPF_ABS */
#define JUMP_EQ 0x15   /* BPF_JMP | BPF_JEQ | BPF_K */
#define JUMP_GE 0x35   /* BPF_JMP | BPF_JGE | BPF_K */
#define RETURN 0x06    /* BPF_RET | BPF_K */
#define DATA_NR 0      /* offsetof(struct seccomp_data, nr) */
#define DATA_ARCH 4    /* offsetof(struct seccomp_data, arch) */
#define SECCOMP_MODE_FILTER 2
#define SECCOMP_RET_KILL 0x00000000u
#define SECCOMP_RET_ERRNO 0x00050000u
#define SECCOMP_RET_TRACE 0x7ff00000u
#define SECCOMP_RET_ALLOW 0x7fff0000u
#define AUDIT_ARCH_ARM (0x40000000u | EM_ARM) /* little-endian ARM */

#define FIRST_AFTER_FLOOR 322 /* __NR_openat */
#define ARM_NR_BASE 0x0f0000u
#define ARM_NR_GET_TLS 0x0f0006u

/* The ARM EABI calls that take or give a 32-bit time: every "common" entry of Linux 6.1's
 * arch/arm/tools/syscall.tbl whose function is one of the *_time32 or *32 time calls, which
 * kernel/sys_ni.c makes optional (COND_SYSCALL) and only COMPAT_32BIT_TIME builds. (time, stime
 * and utime are OABI only.) What stays without the option: their successors from 403 on, and
 * the calls whose old time type has no successor: gettimeofday (78), settimeofday (79),
 * setitimer (104), getitimer (105), _newselect (142) and wait4 (114). */
static const unsigned int time32_calls[] = {
    124, /* adjtimex */
    161, /* sched_rr_get_interval */
    162, /* nanosleep */
    177, /* rt_sigtimedwait */
    240, /* futex */
    245, /* io_getevents */
    258, /* timer_settime */
    259, /* timer_gettime */
    262, /* clock_settime */
    263, /* clock_gettime */
    264, /* clock_getres */
    265, /* clock_nanosleep */
    269, /* utimes */
    276, /* mq_timedsend */
    277, /* mq_timedreceive */
    312, /* semtimedop */
    326, /* futimesat */
    335, /* pselect6 */
    336, /* ppoll */
    348, /* utimensat */
    353, /* timerfd_settime */
    354, /* timerfd_gettime */
    365, /* recvmmsg */
    372, /* clock_adjtime */
    399, /* io_pgetevents */
};
#define TIME32_COUNT (sizeof time32_calls / sizeof time32_calls[0])

static const char clocksource[] =
    "/sys/devices/system/clocksource/clocksource0/current_clocksource";

/* Jump offsets count from the next instruction. */
static struct sock_filter floor_program[] = {
    /* 0 */ {LOAD_WORD, 0, 0, DATA_ARCH},
    /* 1 */ {JUMP_EQ, 0, 8, AUDIT_ARCH_ARM}, /* numbers mean other calls elsewhere: kill */
    /* 2 */ {LOAD_WORD, 0, 0, DATA_NR},
    /* 3 */ {JUMP_EQ, 4, 0, __NR_clock_gettime32}, /* traced, then answered */
    /* 4 */ {JUMP_GE, 0, 2, FIRST_AFTER_FLOOR},
    /* 5 */ {JUMP_GE, 3, 0, ARM_NR_GET_TLS},
    /* 6 */ {JUMP_GE, 0, 2, ARM_NR_BASE},
    /* 7 */ {RETURN, 0, 0, SECCOMP_RET_ALLOW},
    /* 8 */ {RETURN, 0, 0, SECCOMP_RET_TRACE},
    /* 9 */ {RETURN, 0, 0, SECCOMP_RET_ERRNO | ENOSYS},
    /* 10 */ {RETURN, 0, 0, SECCOMP_RET_KILL},
};

/* The y2038 filter: the architecture check, one test per call of time32_calls, then allow,
 * refuse and kill. Filled in by make_y2038_program. */
static struct sock_filter y2038_program[TIME32_COUNT + 6];

static void make_y2038_program(void) {
    const unsigned int n = TIME32_COUNT;
    struct sock_filter *p = y2038_program;
    p[0] = (struct sock_filter){LOAD_WORD, 0, 0, DATA_ARCH};
    p[1] = (struct sock_filter){JUMP_EQ, 0, (unsigned char)(n + 3), AUDIT_ARCH_ARM};
    p[2] = (struct sock_filter){LOAD_WORD, 0, 0, DATA_NR};
    for (unsigned int i = 0; i < n; i++) { /* at 3 + i; the refusal is at 4 + n */
        p[3 + i] = (struct sock_filter){JUMP_EQ, (unsigned char)(n - i), 0, time32_calls[i]};
    }
    p[3 + n] = (struct sock_filter){RETURN, 0, 0, SECCOMP_RET_ALLOW};
    p[4 + n] = (struct sock_filter){RETURN, 0, 0, SECCOMP_RET_ERRNO | ENOSYS};
    p[5 + n] = (struct sock_filter){RETURN, 0, 0, SECCOMP_RET_KILL};
}

static int fail(const char *why) {
    fprintf(stderr, "FILTER FAIL: %s (%s)\n", why, strerror(errno));
    return 127;
}

static int install(struct sock_filter *filter, unsigned short length) {
    struct sock_fprog program = {length, filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

/* The floor filter is in force: clock_gettime64 is refused, clock_gettime answers. */
static const char *check_floor(void) {
    struct timespec now;
    long old_now[2];
    errno = 0;
    if (syscall(__NR_clock_gettime64, CLOCK_MONOTONIC, &now) == 0 || errno != ENOSYS) {
        return "clock_gettime64 was not refused";
    }
    if (syscall(__NR_clock_gettime32, CLOCK_MONOTONIC, old_now) != 0) {
        return "clock_gettime did not answer";
    }
    return NULL;
}

/* The y2038 filter is in force: the 32-bit clock_nanosleep is refused, its time64 successor
 * sleeps (a millisecond). */
static const char *check_y2038(void) {
    long old_length[2] = {0, 1000000};
    long long length[2] = {0, 1000000};
    errno = 0;
    if (syscall(__NR_clock_nanosleep_time32, CLOCK_MONOTONIC, 0, old_length, NULL) == 0 ||
        errno != ENOSYS) {
        return "clock_nanosleep was not refused";
    }
    if (syscall(__NR_clock_nanosleep_time64, CLOCK_MONOTONIC, 0, length, NULL) != 0) {
        return "clock_nanosleep_time64 did not answer";
    }
    return NULL;
}

static void print_check(const char *check) {
    char name[64] = "unknown\n";
    FILE *file = fopen(clocksource, "r");
    if (file) {
        if (!fgets(name, sizeof name, file)) {
            strcpy(name, "unknown\n");
        }
        fclose(file);
    }
    fprintf(stderr, "FILTER %s, clocksource %s", check, name);
}

/* The traced child: stops for the tracer, installs and checks the filter, runs the program. */
static int run_child(int floor, char *const argv[]) {
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0 || raise(SIGSTOP) != 0) {
        return fail("ptrace");
    }
    const char *wrong;
    if (floor) {
        if (install(floor_program, sizeof floor_program / sizeof floor_program[0]) != 0) {
            return fail("the seccomp filter was refused");
        }
        wrong = check_floor();
    } else {
        make_y2038_program();
        if (install(y2038_program, sizeof y2038_program / sizeof y2038_program[0]) != 0) {
            return fail("the seccomp filter was refused");
        }
        wrong = check_y2038();
    }
    if (wrong) {
        return fail(wrong);
    }
    print_check(floor ? "clock_gettime64 ENOSYS, clock_gettime ok"
                      : "clock_nanosleep ENOSYS, clock_nanosleep_time64 ok");
    execv(argv[0], argv);
    return fail("exec");
}

static long long monotonic_ms(void) {
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

/* Follows the child to its end, timing it from its exec and counting its traced calls after
 * the exec (the floor filter traces clock_gettime); passes every other signal on. Returns the
 * child's status. */
static int trace(int floor, pid_t child) {
    int status, execed = 0, calls = 0;
    long long started = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        return fail("the child did not stop");
    }
    ptrace(PTRACE_SETOPTIONS, child, 0,
           PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    int pass_on = 0;
    for (;;) {
        ptrace(PTRACE_CONT, child, 0, pass_on);
        if (waitpid(child, &status, 0) != child) {
            return fail("waitpid");
        }
        if (!WIFSTOPPED(status)) {
            break;
        }
        int event = status >> 16;
        if (event == PTRACE_EVENT_EXEC) {
            execed = 1;
            started = monotonic_ms();
        } else if (event == PTRACE_EVENT_SECCOMP && execed) {
            calls++;
        }
        pass_on = event ? 0 : WSTOPSIG(status);
    }
    if (execed) {
        fprintf(stderr, "FILTER_RUN_MS %lld\n", monotonic_ms() - started);
    }
    if (floor) {
        fprintf(stderr, "FILTER_CLOCK_GETTIME %d\n", calls);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char *argv[]) {
    int floor = argc > 1 && strcmp(argv[1], "floor") == 0;
    if (argc < 3 || !(floor || strcmp(argv[1], "y2038") == 0)) {
        fprintf(stderr, "usage: kernel_filter floor|y2038 PROGRAM [ARG...]\n");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        return fail("fork");
    }
    if (child == 0) {
        _exit(run_child(floor, argv + 2));
    }
    return trace(floor, child);
}
