/*
 * measure COMMAND [ARG...]: runs COMMAND with its standard output thrown away, then prints
 * "<CLOCK_MONOTONIC ns at the spawn> <user + system seconds> <peak resident KiB> <status>".
 *
 * Built static and small: a process's peak resident set counts the memory of whatever ran
 * before exec in it, so COMMAND must be started from a small process, not from Python.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (argc < 2) {
        fprintf(stderr, "usage: measure COMMAND [ARG...]\n");
        return 2;
    }
    struct timespec spawned;
    clock_gettime(CLOCK_MONOTONIC, &spawned);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child) {
        perror("measure");
        return 1;
    }
    printf("%lld %.6f %ld %d\n", (long long)spawned.tv_sec * 1000000000LL + spawned.tv_nsec,
           usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
           usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
