# Shared by the test scripts (sourced, not run): finding the CPython hosts
# and making a virtual environment with the package built from this checkout.

# find_python X.Y: prints the newest pyenv CPython X.Y, else pythonX.Y on
# PATH, else nothing.
find_python() {
    local version=$1 found=""
    if command -v pyenv >/dev/null 2>&1; then
        found=$(pyenv versions --bare 2>/dev/null | grep -E "^${version//./\\.}\.[0-9]+$" | sort -V | tail -n 1)
        if [ -n "$found" ]; then
            echo "$(pyenv prefix "$found")/bin/python"
            return
        fi
    fi
    command -v "python$version" 2>/dev/null || true
}

# make_env PYTHON VENV ROOT [PIP-ARGS...]: a fresh virtual environment of
# PYTHON at VENV with ROOT and its test extra installed, compiler warnings as
# errors; further arguments go to pip (build options).
make_env() {
    local python=$1 venv=$2 root=$3
    shift 3
    rm -rf "$venv"
    "$python" -m venv "$venv" &&
        "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip &&
        "$venv/bin/python" -m pip install -q --disable-pip-version-check \
            -Ccmake.define.SUMMARIZER_WERROR=ON "$@" "$root[test]"
}

# Jobs side by side, each with a log of its own; each one's log is printed
# as it ends, so the output of one job stays together.
#   job_start NAME LOG COMMAND...: starts COMMAND (a program or a function)
#     in the background, its output into LOG;
#   jobs_wait: waits for every job started, printing each log as its job
#     ends with how long it took, then a line for each job; returns 1 when
#     any job failed.
declare -A _job_name=() _job_log=() _job_started=()
job_start() {
    local name=$1 log=$2
    shift 2
    mkdir -p "$(dirname "$log")"
    "$@" >"$log" 2>&1 &
    _job_name[$!]=$name
    _job_log[$!]=$log
    _job_started[$!]=$SECONDS
}

jobs_wait() {
    local status=0 pid rc took line summary=()
    while [ ${#_job_name[@]} -gt 0 ]; do
        pid=""
        rc=0
        wait -n -p pid "${!_job_name[@]}" || rc=$?
        if [ -z "$pid" ]; then  # none of them is a job of this shell any more
            echo "jobs_wait: lost track of ${_job_name[*]}" >&2
            return 1
        fi
        took=$((SECONDS - _job_started[$pid]))
        if [ "$rc" -eq 0 ]; then
            line="${_job_name[$pid]}: passed in $((took / 60))m$((took % 60))s"
        else
            line="${_job_name[$pid]}: FAILED (exit $rc) in $((took / 60))m$((took % 60))s"
            status=1
        fi
        echo "=== ${_job_name[$pid]} (log ${_job_log[$pid]})"
        cat "${_job_log[$pid]}"
        echo "=== $line"
        summary+=("$line")
        unset "_job_name[$pid]" "_job_log[$pid]" "_job_started[$pid]"
    done
    [ ${#summary[@]} -le 1 ] || printf '  %s\n' "${summary[@]}"
    return $status
}

# with_slot COMMAND...: runs COMMAND (a program or a function) once one of
# ORVANTEL_SLOTS slots is free, so that no more test suites than that run
# at once across all the scripts that CI starts side by side; the slots are
# lock files under ORVANTEL_SLOTS_DIR.  Without ORVANTEL_SLOTS it runs at
# once.  The command's processes do not hold the lock: a child left behind
# cannot keep a slot.
with_slot() {
    if [ -z "${ORVANTEL_SLOTS:-}" ]; then
        "$@"
        return
    fi
    local dir=${ORVANTEL_SLOTS_DIR:?ORVANTEL_SLOTS needs ORVANTEL_SLOTS_DIR} i fd rc
    mkdir -p "$dir"
    while :; do
        for ((i = 0; i < ORVANTEL_SLOTS; i++)); do
            exec {fd}>>"$dir/slot-$i"
            if flock -n "$fd"; then
                rc=0
                "$@" {fd}>&- || rc=$?
                exec {fd}>&-
                return $rc
            fi
            exec {fd}>&-
        done
        sleep 1
    done
}

# cores: the processors this process may run on (taskset's limit included).
cores() {
    nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1
}

# ensure_slots: unless the caller has made them, slots for this script's own
# suites: ORVANTEL_SLOTS of them, by default one for every two processors (a
# suite's processes keep about one busy, and many tests measure time or
# memory).  Sets an EXIT trap that removes them.
ensure_slots() {
    [ -z "${ORVANTEL_SLOTS:-}" ] || [ -z "${ORVANTEL_SLOTS_DIR:-}" ] || return 0
    ORVANTEL_SLOTS=${ORVANTEL_SLOTS:-$((($(cores) + 1) / 2))}
    ORVANTEL_SLOTS_DIR=$(mktemp -d)
    export ORVANTEL_SLOTS ORVANTEL_SLOTS_DIR
    trap 'rm -rf "$ORVANTEL_SLOTS_DIR"' EXIT
}
