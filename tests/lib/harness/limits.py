"""Every time limit and bound of the tests, each formula once. Something that takes SECONDS on
a quiet machine, at the speed of the board it runs on (its descriptor's slow), is given
LIMIT_SLACK_S + LIMIT_FACTOR * slow * SECONDS: a loaded 2-core machine runs an emulated board
several times slower. The build's facts (run_facts.sh) give the run's pauses and limits; these
functions take them as a dict of strings (facts.read)."""

# A board's boot up to its run.
BOOT_S = 15
# The endless build's run: the init stops it after this long (its setting endless_s).
ENDLESS_S = 3
# The guest's own waits (the init's and a board's /setup's, through their settings): for a
# device node that a module brings (the UART, the gadget's far end), and for the run's start.
GUEST_DEVICE_WAIT_S = 10
GUEST_RUN_WAIT_S = 30
# What a limit allows on top of a quiet machine's time, and how many times slower it may be.
LIMIT_FACTOR = 3
LIMIT_SLACK_S = 30
# A test of boots is given each boot's limit, the longest once more (a boot that hung before its
# init boots again) and this.
BOOTS_SLACK_S = 60
# A state row's setup before its run; a row's run is bound by its run at the board's speed and
# this.
ROW_SETUP_S = 2
ROW_BOUND_SLACK_S = 9
# A pulled adapter's run: its passes' pauses, half as much again (numerator, denominator), and
# this. The pull comes half-way through the run's pauses, this far in at the latest, in a run
# of at least this many passes; the program sees it within this many passes.
PULLED_PAUSES_RATIO = (3, 2)
PULLED_SLACK_MS = 2000
PULL_LATEST_MS = 1000
PULL_LEAST_PASSES = 4
PULL_SEEN_PASSES = 2
# A stuck port's run: each second of it at the board's speed may be this many ms late, and this.
STUCK_LATE_MS_PER_S = 1100
STUCK_SLACK_MS = 2000
# Where the driver cannot discard output that cannot leave, the run's end stops the close's
# wait: its report may come this much after the close's limit.
STUCK_KEPT_OUTPUT_S = 1
# A farm session: the boot and this many runs at their longest (the plug fitted, nothing
# attached, no node); the real board's stand-in lives this much longer than pytest; CTest gives
# the test this much more.
FARM_SESSION_RUNS = 3
FARM_STAND_IN_S = 10
FARM_SLACK_S = 30
# A LAVA job: its test action, its deploy and boot (a boot each), a minute more; lava-run is
# given the job's limit and this.
LAVA_JOB_BOOTS = 2
LAVA_JOB_SLACK_MIN = 1
LAVA_RUN_SLACK_S = 30
# lava_dispatcher_*: its jobs, one after another, and its set-up.
LAVA_DISPATCHER_JOBS = 4
LAVA_DISPATCHER_SETUP_S = 120
# lava_lab_*: its jobs, within their limit of their submission (with the scheduler's round);
# every service lives this much longer, and CTest gives the test this much more (the lab's
# set-up).
LAVA_LAB_JOBS = 2
LAVA_SCHEDULER_ROUND_S = 20
LAVA_SERVICE_SLACK_S = 120
LAVA_LAB_SETUP_S = 240
# The suite's fixed limits: the packages' download, a kernel build, the pick-up test's two
# builds, the LAVA definition's busybox runs.
FETCH_TIMEOUT_S = 900
KERNEL_TIMEOUT_S = 1800
PICKUP_TIMEOUT_S = 300
DEFINITION_TIMEOUT_S = 60


def limit(seconds, slow=1):
    """The limit for what takes SECONDS at a board's SLOW."""
    return LIMIT_SLACK_S + LIMIT_FACTOR * slow * seconds


def pass_ms(build):
    """The longest a pass takes when its echo is missing."""
    return int(build["LOOPBACK_PAUSE_MS"]) + int(build["LOOPBACK_ECHO_WAIT_MS"])


def failing_pass_ms(build):
    """The longest a pass takes when its echo is missing and its send waits out its limit."""
    return pass_ms(build) + 1000 * int(build["LOOPBACK_SEND_LIMIT_S"])


def run_seconds(build, passes, failing):
    """The longest a run of PASSES passes takes, in whole seconds rounded up, when no echo comes
    back and FAILING of its sends wait out their limit, and its close takes its limit."""
    return (-(-passes * pass_ms(build) // 1000) + failing * int(build["LOOPBACK_SEND_LIMIT_S"])
            + int(build["LOOPBACK_CLOSE_LIMIT_S"]))


def run_limit(build, passes, slow=1):
    """The limit for a run of PASSES passes at its longest, every send waiting out its limit."""
    return limit(run_seconds(build, passes, passes), slow)


def boot_limit(slow, *runs):
    """The limit for a boot of a board of SLOW that runs what takes each of RUNS seconds."""
    return limit(BOOT_S + sum(runs), slow)


def boots_timeout(*boot_limits):
    """The CTest TIMEOUT of a test whose boots have these limits."""
    return BOOTS_SLACK_S + sum(boot_limits) + max(boot_limits)


def minutes(seconds):
    """SECONDS in whole minutes, rounded up."""
    return -(-seconds // 60)


def pauses_ms(build, passes):
    """The least a run of PASSES passes lasts, its pauses."""
    return passes * int(build["LOOPBACK_PAUSE_MS"])


def boot_run(build, passes, runs):
    """What a boot of a plan runs, in seconds (kinds.Boot's RUNS): a run of PASSES passes at
    its longest with no echo ("run"), or the endless build for ENDLESS_S ("endless")."""
    if runs == "endless":
        return ENDLESS_S + int(build["LOOPBACK_CLOSE_LIMIT_S"])
    return run_seconds(build, passes, 0)


def boots(build, slow, runs):
    """The facts of a plan's boots, each a boot and what it runs (RUNS: seconds, each boot's):
    the longest boot's limit, the test's CTest TIMEOUT."""
    each = [boot_limit(slow, run) for run in runs]
    return {"BOOT_LIMIT_S": max(each), "TIMEOUT_S": boots_timeout(*each)}


def state(build, slow, main_rows, passes):
    """The facts of a state table's test of PASSES passes: a boot of MAIN_ROWS rows, a boot of
    the console row; the limit after which the init ends a row's run and a row's bound."""
    run = run_seconds(build, passes, 0)
    row_run = run + ROW_SETUP_S
    main = boot_limit(slow, *[row_run] * main_rows)
    console = boot_limit(slow, row_run)
    return {"BOOT_LIMIT_MAIN_S": main, "BOOT_LIMIT_CONSOLE_S": console,
            "ROW_LIMIT_S": limit(run, slow), "ROW_BOUND_S": run * slow + ROW_BOUND_SLACK_S,
            "TIMEOUT_S": boots_timeout(main, console)}


def pulled(build, slow, passes):
    """The facts of a pulled adapter's test of PASSES passes: its boot's limit, the run's bound,
    and when the pull comes (half-way through the run's pauses, PULL_LATEST_MS at the latest)."""
    times, over = PULLED_PAUSES_RATIO
    bound = pauses_ms(build, passes) * times // over + PULLED_SLACK_MS
    each = boot_limit(slow, run_seconds(build, passes, passes))
    return {"BOOT_LIMIT_S": each, "RUN_BOUND_MS": bound,
            "PULL_MS": min(pauses_ms(build, passes) // 2, PULL_LATEST_MS),
            "TIMEOUT_S": boots_timeout(each)}


def latest_clean_pass(build, pulled_ms):
    """The last pass that may be clean after a pull PULLED_MS into the run: the program sees it
    within PULL_SEEN_PASSES passes."""
    return pulled_ms // int(build["LOOPBACK_PAUSE_MS"]) + PULL_SEEN_PASSES


def stuck(build, slow, passes, sends, keeps_output):
    """The facts of a stuck port's test of PASSES passes, whose port takes SENDS sends ("all", or
    a number) and whose driver KEEPS_OUTPUT that cannot leave or not: the pass from which its
    sends fail (0: none), the run's bound, its report's limit after its last pass, its boot's
    limit."""
    fail_from, failing = 0, 0
    if sends != "all" and int(sends) < passes:
        fail_from, failing = int(sends) + 1, passes - int(sends)
    run = run_seconds(build, passes, failing)
    each = boot_limit(slow, run)
    report = int(build["LOOPBACK_CLOSE_LIMIT_S"]) + (STUCK_KEPT_OUTPUT_S if keeps_output else 0)
    return {"BOOT_LIMIT_S": each, "SENDS_FAIL_FROM": fail_from,
            "RUN_BOUND_MS": run * slow * STUCK_LATE_MS_PER_S + STUCK_SLACK_MS,
            "REPORT_LIMIT_S": report, "TIMEOUT_S": boots_timeout(each)}


def farm(build, slow, passes):
    """The facts of a farm test of PASSES passes: pytest's limit, the stand-in's, a run's on the
    board."""
    session = BOOT_S + FARM_SESSION_RUNS * run_seconds(build, passes, 0)
    session_limit = limit(session, slow)
    return {"SESSION_LIMIT_S": session_limit,
            "STAND_IN_LIMIT_S": session_limit + FARM_STAND_IN_S,
            "RUN_LIMIT_S": run_limit(build, passes, slow),
            "TIMEOUT_S": limit(session + FARM_STAND_IN_S, slow) + FARM_SLACK_S}


def lava_job(build, slow, passes):
    """A LAVA job's time limits for a run of PASSES passes, in minutes as job.jinja2 takes them,
    and lava-run's limit."""
    test = minutes(run_limit(build, passes, slow))
    boot = minutes(boot_limit(slow))
    job = test + LAVA_JOB_BOOTS * boot + LAVA_JOB_SLACK_MIN
    return {"TEST_MINUTES": test, "BOOT_MINUTES": boot, "JOB_MINUTES": job,
            "JOB_LIMIT_S": 60 * job + LAVA_RUN_SLACK_S}


def lava_dispatcher(build, slow, passes):
    """The facts of a test of jobs through lava-run, one after another."""
    job = lava_job(build, slow, passes)
    return {**job, "TIMEOUT_S": LAVA_DISPATCHER_JOBS * job["JOB_LIMIT_S"]
            + LAVA_DISPATCHER_SETUP_S}


def lava_lab(build, slow, passes):
    """The facts of a lab's test: its jobs' limit of their submission, its services' limit."""
    job = lava_job(build, slow, passes)
    jobs = LAVA_LAB_JOBS * 60 * job["JOB_MINUTES"] + LAVA_SCHEDULER_ROUND_S
    return {**job, "JOBS_LIMIT_S": jobs, "SERVICE_LIMIT_S": jobs + LAVA_SERVICE_SLACK_S,
            "TIMEOUT_S": jobs + LAVA_LAB_SETUP_S}


def guest_settings():
    """The bounds of the guest's own waits, as the init's settings (the init and a board's
    /setup read them there)."""
    return {"device_wait_s": GUEST_DEVICE_WAIT_S, "run_wait_s": GUEST_RUN_WAIT_S}
