/*
 * floor_filter: runs a program on this kernel as if it were Linux 2.6.16, the first ARM EABI
 * kernel, as far as system calls go. Built for the board.
 *
 *   floor_filter PROGRAM [ARG...]
 *
 * The program runs under a seccomp filter that answers ENOSYS to every system call the 2.6.16
 * ARM EABI does not have (below), and under this helper's trace, which counts the program's
 * calls of clock_gettime (the old call that musl falls back to when clock_gettime64 is
 * refused). Before the program starts, the filter is checked: clock_gettime64 must give
 * ENOSYS and clock_gettime must answer. Prints to standard error, each on one line,
 *   FILTER clock_gettime64 ENOSYS, clock_gettime ok, clocksource NAME
 * (or "FILTER FAIL: " and the reason), and after the program ends
 *   FILTER_CLOCK_GETTIME N
 * the program's clock_gettime calls. Exits with the program's status (128 + the signal that
 * ended it), or 127 if it could not be run under the filter.
 *
 * The range. The 2.6.16 ARM system call table ends with set_mempolicy (321); openat (322) and
 * every number after it came later (the *at calls at the end of 2006, in 2.6.18's stable
 * series; clock_gettime64 in 5.1). No call under 322 came later: the gaps in the table were
 * never filled. The ARM-private calls start at __ARM_NR_BASE (0x0f0000): breakpoint,
 * cacheflush, usr26, usr32 and set_tls (0x0f0005, since 2.6.12, which musl's start-up makes)
 * are older than 2.6.16; get_tls (0x0f0006) came in 4.15. So the filter lets through the
 * numbers under 322 and 0x0f0000 to 0x0f0005, and refuses every other.
 *
 * The count. A program whose clock read does not fall back gives the same log and status (the
 * layer reads the clock only to go on with a wait that a signal cut short, and to bound the
 * close), so the test needs the count to see it. A clock that the vDSO answers makes no system
 * call at all: the count is then 0, and the board's clocksource should be one that the vDSO
 * cannot read.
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

static int fail(const char *why) {
    fprintf(stderr, "FILTER FAIL: %s (%s)\n", why, strerror(errno));
    return 127;
}

static int install_floor(void) {
    struct sock_fprog program = {sizeof floor_program / sizeof floor_program[0], floor_program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

/* The filter is in force: clock_gettime64 is refused, clock_gettime answers. */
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

static void print_clocksource(void) {
    char name[64] = "unknown\n";
    FILE *file = fopen(clocksource, "r");
    if (file) {
        if (!fgets(name, sizeof name, file)) {
            strcpy(name, "unknown\n");
        }
        fclose(file);
    }
    fprintf(stderr, "FILTER clock_gettime64 ENOSYS, clock_gettime ok, clocksource %s", name);
}

/* The traced child: stops for the tracer, installs and checks the filter, runs the program. */
static int run_child(char *const argv[]) {
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0 || raise(SIGSTOP) != 0) {
        return fail("ptrace");
    }
    if (install_floor() != 0) {
        return fail("the seccomp filter was refused");
    }
    const char *wrong = check_floor();
    if (wrong) {
        return fail(wrong);
    }
    print_clocksource();
    execv(argv[0], argv);
    return fail("exec");
}

/* Follows the child to its end, counting its clock_gettime calls after the exec (the
 * filter's trace stops); passes every other signal on. Returns the child's status. */
static int trace(pid_t child) {
    int status, execed = 0, calls = 0;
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
        } else if (event == PTRACE_EVENT_SECCOMP && execed) {
            calls++;
        }
        pass_on = event ? 0 : WSTOPSIG(status);
    }
    fprintf(stderr, "FILTER_CLOCK_GETTIME %d\n", calls);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char *argv[]) {
    if (argc < 2) {
        fprintf(stderr, "usage: floor_filter PROGRAM [ARG...]\n");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        return fail("fork");
    }
    if (child == 0) {
        _exit(run_child(argv + 1));
    }
    return trace(child);
}
