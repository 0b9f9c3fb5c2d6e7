#!/usr/bin/env bash
# usage: lab_test.sh BOARD PACKAGE DEVICE PASSES PLUG CACHE_DIR WORK_DIR
#
# The loopback test definition in a LAVA lab on this machine: a PostgreSQL cluster of its own,
# LAVA's server (gunicorn and the scheduler) and one worker, with two devices of the emulated
# BOARD (device type and dictionaries made from its descriptor by lava.sh): BOARD-plug, tagged
# plug, its line on a loopback_plug (PLUG); BOARD-open, tagged line-open, nothing attached. Both
# boot the loopback_test of PACKAGE (the .deb; built to open DEVICE for PASSES passes). One job
# for each tag is submitted with lavacli; each must run on its device and give its results, read
# back through the server's REST API (the JUnit XML and the measurements), within the test's
# fact JOBS_LIMIT_S of their submission; every service is stopped at SERVICE_LIMIT_S at the
# latest (tests/lava/CMakeLists.txt), and at the end. Its state is in WORK_DIR (settings' paths,
# logs, job output: kept, to be read after a failure) and in a temporary directory only root and
# postgres may enter (the database and its socket: removed at the end); nothing in /etc is
# changed. Kernel and busybox are cached in CACHE_DIR (tests/lib/board.sh). Skipped (77) when
# this is not root, LAVA or PostgreSQL is not installed, qemu-system-arm or the packages are not
# to be had, for an endless build, or when DEVICE is one of the board's own ports.
#
# The steps, in order: the lab's tools are there (lab_tools), the board's files (lava_setup), the
# plug, the database, LAVA's settings, the lab's tables, device type, worker, devices and user
# (set_up_lab), the server and the worker (start_server), lavacli (lavacli_identity), the jobs
# submitted (submit_jobs), the scheduler (start_scheduler), and each job's checks (job_checks).
set -euo pipefail

# shellcheck source=tests/lava/lava.sh
source "$(dirname "$0")/lava.sh"

worker=loopback-worker user=loopback token=loopback-lab-test-token
limit=${facts[SERVICE_LIMIT_S]}
database='' worker_pid='' port='' url=
# Each job: its tag, the device it must run on and the results it must give ("|" for a line
# break).
declare -A on want id
tags=(plug line-open)

# lab_tools: skips the test unless LAVA's server, worker and lavacli, setpriv and PostgreSQL
# are installed; sets pg_bin, PostgreSQL's programs.
lab_tools() {
    local tool
    for tool in lava-server gunicorn3 lava-worker lavacli setpriv; do
        command -v "$tool" >/dev/null || board_skip "$tool is not installed (.ci/install-deps)"
    done
    pg_bin=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin 2>/dev/null | sort -V |
        tail -n 1)
    if [ ! -x "$pg_bin/postgres" ] || ! id postgres >/dev/null 2>&1; then
        board_skip "PostgreSQL is not installed (.ci/install-deps)"
    fi
}

# as_postgres COMMAND...: PostgreSQL refuses to run as root.
as_postgres() {
    setpriv --reuid=postgres --regid=postgres --init-groups "$@"
}

# start_database: a cluster of our own, listening on a socket in its own directory only (no
# TCP port), with the database lava owned by the role lava.
start_database() {
    database=$(mktemp -d /tmp/loopback-lava.XXXXXX)
    chown postgres: "$database"
    as_postgres "$pg_bin/initdb" -D "$database/data" -U lava --auth=trust -E UTF8 \
        --locale=C.UTF-8 >"$server/initdb.log"
    timeout -s INT -k 15 "$limit" setpriv --reuid=postgres --regid=postgres --init-groups \
        "$pg_bin/postgres" -D "$database/data" -k "$database" -c listen_addresses= \
        >"$server/postgres.log" 2>&1 &
    lava_started $!
    require "PostgreSQL comes up" wait_for 30 "$pg_bin/pg_isready" -q -h "$database" -U lava \
        -d postgres
    "$pg_bin/createdb" -h "$database" -U lava lava
}

# wait_for SECONDS COMMAND...: COMMAND succeeds within SECONDS (tried every 0.2 s).
wait_for() {
    local end=$(($(date +%s) + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        if [ "$(date +%s)" -ge "$end" ]; then
            echo "not within its $1 s: $*"
            return 1
        fi
        sleep 0.2
    done
}

# settings: LAVA's settings for this server alone, in the environment (LAVA_JSON_SETTINGS
# comes after every settings file in /etc/lava-server).
settings() {
    export DJANGO_SETTINGS_MODULE=lava_server.settings.prod
    LAVA_JSON_SETTINGS=$(python3 - "$database" "$server" "${lava[work]}/device-types" <<'EOF'
import base64, json, secrets, sys
database, server, device_types = sys.argv[1:]
print(base64.b64encode(json.dumps({
    "DATABASES": {"default": {"ENGINE": "django.db.backends.postgresql", "NAME": "lava",
                              "USER": "lava", "HOST": database, "PORT": 5432}},
    "SECRET_KEY": secrets.token_hex(32),
    "DEVICES_PATH": f"{server}/devices",
    "DEVICE_TYPES_PATHS": [device_types, "/usr/share/lava-server/device-types"],
    "HEALTH_CHECKS_PATH": f"{server}/health-checks",
    "DISPATCHER_CONFIG_PATH": f"{server}/dispatcher.d",
    "MEDIA_ROOT": f"{server}/media",
    "DJANGO_LOGFILE": f"{server}/django.log",
}).encode()).decode())
EOF
    )
    export LAVA_JSON_SETTINGS
}

# manage ARG...: lava-server manage ARG..., its output in the server's manage.log; the test's
# end if it fails.
manage() {
    require "lava-server manage $*" logged "$server/manage.log" lava-server manage "$@"
}

# set_up_lab: the tables, the device type, the worker, the two devices by tag, a user with a
# token for lavacli. The dispatcher keeps a job's files under its number (in
# /var/lib/lava/dispatcher/tmp and /srv/tftp): the numbers start from this test's process
# number times 10, so that they are not those of another lab's jobs on this machine.
set_up_lab() {
    local line
    manage migrate --noinput
    "$pg_bin/psql" -q -h "$database" -U lava -d lava -c \
        "SELECT setval(pg_get_serial_sequence('lava_scheduler_app_testjob', 'id'), $(($$ * 10)))" \
        >/dev/null
    manage device-types add "${lava[device_type]}"
    manage workers add "$worker"
    sed -n 's/^Token: //p' "$server/manage.log" >"$server/worker-token"
    for line in plug open; do
        lava_device "$line" "$server/devices"
        manage devices add --device-type "${lava[device_type]}" --worker "$worker" \
            --tags "$([ "$line" = plug ] && echo plug || echo line-open)" -- "${lava[device_name]}"
    done
    manage users add --staff --superuser "$user"
    manage tokens add --user "$user" --secret "$token"
}

# start_server: gunicorn on a free port of 127.0.0.1, and the worker, which must be online.
start_server() {
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    url=http://127.0.0.1:$port/
    timeout -s INT -k 15 "$limit" gunicorn3 lava_server.wsgi --bind "127.0.0.1:$port" \
        --workers 4 --timeout 120 --log-file "$server/gunicorn.log" >/dev/null 2>&1 &
    lava_started $!
    require "LAVA's server answers" wait_for 60 api system/version/
    timeout -s INT -k 15 "$limit" lava-worker --name "$worker" --url "$url" \
        --token-file "$server/worker-token" --ping-interval 1 --worker-dir "$server/worker" \
        --log-file "$server/worker.log" >/dev/null 2>&1 &
    worker_pid=$!
    lava_started "$worker_pid"
    require "the worker is online" wait_for 60 api "workers/$worker/" '"state":"Online"'
}

# api PATH [TEXT]: the server answers PATH of its REST API (with TEXT in the answer).
api() {
    python3 - "${url}api/v0.2/$1" "${2:-}" <<'EOF'
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=5) as answer:
    sys.exit(sys.argv[2] not in answer.read().decode())
EOF
}

# lavacli_identity: lavacli with an identity of this lab's own (in the work directory, not the
# user's configuration), whose calls wait up to 120 s for the server, which a busy machine
# slows; sets lavacli, the command.
lavacli_identity() {
    mkdir -p "$server/config"
    cat >"$server/config/lavacli.yaml" <<EOF
lab:
  uri: http://127.0.0.1:$port/RPC2
  username: $user
  token: $token
  timeout: 120
EOF
    lavacli=(env XDG_CONFIG_HOME="$server/config" lavacli --identity lab)
}

# submit_jobs: a job for each tag, submitted with lavacli; sets id, the jobs' numbers.
submit_jobs() {
    local tag
    on[plug]=${board[name]}-plug
    want[plug]="job pass|loopback-verdict pass|loopback-exit-status pass 0|loopback-status-digit pass 0"
    on[line-open]=${board[name]}-open
    want[line-open]="job pass|loopback-verdict fail|loopback-exit-status pass 254|loopback-status-digit pass 1"
    for tag in "${tags[@]}"; do
        lava_job "$tag" "${lava[device]}" "$tag"
        id[$tag]=$("${lavacli[@]}" jobs submit "${lava[work]}/$tag.yaml" 2>&1) || true
        require "$tag: lavacli jobs submit gives the job's number" job_number "${id[$tag]}"
    done
}

# job_number TEXT: TEXT (what lavacli jobs submit printed) is a job's number.
job_number() {
    [[ $1 =~ ^[0-9]+$ ]] && return 0
    echo "$1"
    return 1
}

# start_scheduler: the scheduler's first round, at its start, schedules what was submitted;
# then it looks again every 20 s.
start_scheduler() {
    timeout -s INT -k 15 "$limit" lava-server manage lava-scheduler --user root --group root \
        --event-url "ipc://$server/events" --log-file "$server/scheduler.log" >/dev/null 2>&1 &
    lava_started $!
}

# finished TAG LEFT: TAG's job finishes within LEFT seconds.
finished() {
    timeout "$2" "${lavacli[@]}" jobs wait "${id[$1]}" --polling 1 >/dev/null
}

# ran_on TAG: TAG's job ran on its device.
ran_on() {
    "${lavacli[@]}" jobs show "${id[$1]}" >"${lava[work]}/$1.show" 2>&1 &&
        grep -qx "device *: ${on[$1]}" "${lava[work]}/$1.show" && return 0
    cat "${lava[work]}/$1.show"
    return 1
}

# job_checks: each job finishes within the jobs' limit of their submission, on its device, with
# its results.
job_checks() {
    local tag submitted left
    submitted=$(date +%s)
    for tag in "${tags[@]}"; do
        left=$((submitted + facts[JOBS_LIMIT_S] - $(date +%s)))
        [ "$left" -gt 0 ] || left=1
        check "$tag: job ${id[$tag]} finishes within ${facts[JOBS_LIMIT_S]} s" \
            finished "$tag" "$left"
        check "$tag: job ${id[$tag]} ran on ${on[$tag]}" ran_on "$tag"
        check "$tag: job ${id[$tag]}'s results through the REST API" results_are \
            "$("$lava_here/results.py" rest "$url" "$token" "${id[$tag]}")" "${want[$tag]}"
        note "$tag: job ${id[$tag]} finished $(($(date +%s) - started)) s from the start"
    done
}

# lab_logs: each job's log and the scheduler's and worker's, for a failed check.
lab_logs() {
    local tag log
    for tag in "${tags[@]}"; do
        echo "----- job ${id[$tag]:-?} ($tag) -----"
        "${lavacli[@]}" jobs logs "${id[$tag]:-0}" 2>&1 | tail -n 40 || true
    done
    for log in scheduler worker; do
        echo "----- $log's log -----"
        tail -n 30 "$server/$log.log" || true
    done
}

# stop_jobs: each job the worker still runs (lava-run, in a process group of its own with its
# QEMU) is stopped before the worker is.
stop_jobs() {
    [ -n "$worker_pid" ] || return 0
    local child job
    for child in $(pgrep -P "$worker_pid"); do
        for job in $(pgrep -P "$child"); do
            kill -TERM -- -"$job" 2>/dev/null || true
        done
    done
}

# lab_end: what the lab started is stopped, and its database removed (the EXIT trap).
lab_end() {
    stop_jobs
    lava_stop
    [ -z "$database" ] || rm -rf "$database"
}

lava_arguments "$@"
lab_tools
lava_setup
trap lab_end EXIT
server=${lava[work]}/server
rm -rf "$server"
mkdir -p "$server/devices" "$server/health-checks" "$server/media" "$server/dispatcher.d"
started=$(date +%s)
lava_plug "${lava[work]}/plug"
start_database
settings
set_up_lab
start_server
lavacli_identity
note "lab up in $(($(date +%s) - started)) s"
submit_jobs
start_scheduler
job_checks
[ "$failures" -eq 0 ] || lab_logs
test_end
