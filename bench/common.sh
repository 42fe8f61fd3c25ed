# shellcheck shell=bash
# What the footprint scripts share: their options, a work folder that
# ends every program they started, the program's process tree, and
# launching a program with a folder of its own as /etc. Sourced, never run.
#
# Each script takes [--quick] [path/to/okaygate]; the glibc build and the
# probe are taken from beside the executable (okaygate-glibc,
# okaygate-ready), every architecture's from its dist/ folder. --quick:
# short spans and small runs, which prove that the script works (CI).
# Needs root (mount and PID namespaces). Every program runs in a private
# mount namespace whose /etc is a temporary folder of its own; the
# machine's /etc/i_am_okay is never touched. Resident memory, threads and
# context switches are summed over the program's process tree (a shell loop
# is the shell and its `sleep`; tini is tini and its child).
set -euo pipefail
# shellcheck disable=SC2034 # what the scripts that source this file use
{
quick=false
if [ "${1:-}" = --quick ]; then quick=true; shift; fi
bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
okaygate=$(realpath "${1:-$bench/../build/okaygate}")
built=$(dirname "$okaygate")
okaygate_glibc=$built/okaygate-glibc
ready=$built/okaygate-ready

retry=10           # okaygate's retry interval, seconds
grace=10           # what a container runtime waits after SIGTERM before SIGKILL
shell=$(command -v dash || command -v sh)
}

[ "$(id -u)" = 0 ] || { echo "$(basename "$0"): needs root for mount and PID namespaces" >&2; exit 1; }
[ -x "$okaygate" ] || { echo "$(basename "$0"): no okaygate at $okaygate (build it first)" >&2; exit 1; }

# A freshly linked executable's pages are dirty in the page cache until they
# are written back, and would count as private dirty memory of every run.
sync

work=$(mktemp -d)
# Every program started here is recorded in $work/started (from subshells
# too), so that an interrupted run ends exactly those, and their children.
cleanup() {
    local pid
    if [ -f "$work/started" ]; then
        while read -r pid; do end_tree "$pid"; done < "$work/started"
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- process tree figures --------------------------------------------------

tree() {
    local pid=$1 child
    echo "$pid"
    # shellcheck disable=SC2013 # pids, a word each
    for child in $(cat /proc/"$pid"/task/*/children 2> /dev/null); do tree "$child"; done
}

# sum FIELD over the tree of PID, from /proc/PID/status or another FILE of
# /proc/PID (smaps_rollup: Private_Dirty, the memory that each further
# instance costs, beside what it shares)
tree_sum() {
    local pid=$1 field=$2 file=${3:-status} total=0 p value
    for p in $(tree "$pid"); do
        value=$(awk -v f="$field:" '$1 == f { print $2 }' /proc/"$p"/"$file" 2> /dev/null || true)
        total=$((total + ${value:-0}))
    done
    echo "$total"
}

switches() {
    echo $(($(tree_sum "$1" voluntary_ctxt_switches) + $(tree_sum "$1" nonvoluntary_ctxt_switches)))
}

# launch DIR PIDNS COMMAND: runs COMMAND (a string) with DIR as its /etc and
# its standard error in DIR.log; sets `launched` to the pid of the program
# (PIDNS=pidns: the pid of the `unshare` whose child is PID 1 of a new PID
# namespace).
launch() {
    local dir=$1 pidns=$2 command=$3 namespaces=(--mount)
    [ "$pidns" = pidns ] && namespaces+=(--pid --fork)
    mkdir -p "$dir"
    # shellcheck disable=SC2016 # the inner shell's own $0 and $1
    unshare "${namespaces[@]}" --propagation private -- \
        sh -c 'mount --bind "$0" /etc && eval exec "$1"' "$dir" "$command" 2> "$dir.log" &
    launched=$!
    echo "$launched" >> "$work/started"
}

# whether TEXT is one pid above 0
is_pid() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }

# ends PID and everything below it
# (only a pid above 0: kill -KILL 0 or -1 would reach far more)
end_tree() {
    is_pid "${1:-}" || return 0
    # shellcheck disable=SC2046 # pids, a word each
    kill -KILL $(tree "$1") 2> /dev/null || true
    wait "$1" 2> /dev/null || true
}

# waits up to SECONDS for TEXT in FILE
wait_for_text() {
    local file=$1 text=$2 seconds=$3 i
    for ((i = 0; i < seconds * 100; i++)); do
        grep -qF "$text" "$file" 2> /dev/null && return 0
        sleep 0.01
    done
    return 1
}

# waits until the program sleeps in its run phase
settle() {
    local log=$1 has_wait=$2
    if [ "$has_wait" = yes ]; then
        wait_for_text "$log" "Application started!!" $((retry + 2)) || return 1
    fi
    sleep 0.5
}

# start_idle DIR PIDNS HAS_WAIT COMMAND: launches COMMAND with the marker
# already in DIR (its /etc) and waits until it idles in the run phase
start_idle() {
    local dir=$1 pidns=$2 has_wait=$3 command=$4
    mkdir -p "$dir" && touch "$dir/i_am_okay"
    launch "$dir" "$pidns" "$command"
    settle "$dir.log" "$has_wait"
}

kib() { if [ "$1" = "?" ]; then echo "?"; else awk -v k="$1" 'BEGIN { printf "%d KiB", k }'; fi; }
