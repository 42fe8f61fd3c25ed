#!/bin/bash
# Footprint and stop latency of okaygate beside the programs people use
# instead: a shell loop around `sleep 10`, `sleep infinity`, `catatonit -P`
# and `tini -s -- sleep infinity` (each where installed). Prints one Markdown
# table, a row per program.
#
#   bench/footprint.sh [--quick] [path/to/okaygate]
#
# --quick: short spans and okaygate alone (for CI: it proves the script runs).
# Needs root (mount and PID namespaces) and strace. Every program runs in a
# private mount namespace whose /etc is a temporary folder of its own; the
# machine's /etc/i_am_okay is never touched. Resident memory, threads and
# context switches are summed over the program's process tree (a shell loop
# is the shell and its `sleep`; tini is tini and its child).
set -euo pipefail

quick=false
if [ "${1:-}" = --quick ]; then quick=true; shift; fi
here=$(cd "$(dirname "$0")" && pwd)
okaygate=$(realpath "${1:-$here/../build/okaygate}")

retry=10           # okaygate's retry interval, seconds
grace=10           # what a container runtime waits after SIGTERM before SIGKILL
if $quick; then
    idle_span=2    # run phase span over which wake-ups are counted
    checks_span=$((retry + 1))   # 2 checks: at start and after one interval
else
    idle_span=10
    checks_span=$((2 * retry + 5))   # 3 checks: two whole intervals
fi
short_span=$((retry / 2))           # 1 check

[ "$(id -u)" = 0 ] || { echo "footprint.sh: needs root for mount and PID namespaces" >&2; exit 1; }
command -v strace > /dev/null || { echo "footprint.sh: needs strace" >&2; exit 1; }
[ -x "$okaygate" ] || { echo "footprint.sh: no okaygate at $okaygate (build it first)" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
    pkill -KILL -f "$work" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The same gate as okaygate, in POSIX shell: `true <` opens the marker for
# reading (`:` would not do: a failed redirection of a special built-in ends
# the shell).
cat > "$work/gate-loop.sh" << 'EOF'
log() { printf "%s %s\n" "$(date "+%Y/%m/%d %H:%M:%S")" "$1" >&2; }
until true 2> /dev/null < /etc/i_am_okay; do
    log "Oops i'm not okay. i will try again after 10 seconds"
    sleep 10
done
log "Wow i did it!"
log "Application started!!"
exec sleep infinity
EOF
shell=$(command -v dash || command -v sh)

# name | executable whose size is shown | has a wait phase | command
programs=("okaygate|$okaygate|yes|$okaygate")
if ! $quick; then
    programs+=("shell loop ($(basename "$shell")) + sleep 10|$shell|yes|$shell $work/gate-loop.sh")
    sleep_bin=$(command -v sleep)
    programs+=("sleep infinity|$sleep_bin|no|$sleep_bin infinity")
    if command -v catatonit > /dev/null; then
        programs+=("catatonit -P|$(command -v catatonit)|no|$(command -v catatonit) -P")
    fi
    if command -v tini > /dev/null; then
        programs+=("tini -s -- sleep infinity|$(command -v tini)|no|$(command -v tini) -s -- $sleep_bin infinity")
    fi
fi

# --- process tree figures --------------------------------------------------

tree() {
    local pid=$1 child
    echo "$pid"
    for child in $(cat /proc/"$pid"/task/*/children 2> /dev/null); do tree "$child"; done
}

# sum FIELD over the tree of PID, from /proc/PID/status
tree_sum() {
    local pid=$1 field=$2 total=0 p value
    for p in $(tree "$pid"); do
        value=$(awk -v f="$field:" '$1 == f { print $2 }' /proc/"$p"/status 2> /dev/null || true)
        total=$((total + ${value:-0}))
    done
    echo "$total"
}

switches() {
    echo $(($(tree_sum "$1" voluntary_ctxt_switches) + $(tree_sum "$1" nonvoluntary_ctxt_switches)))
}

# --- launching ---------------------------------------------------------------

# launch DIR PIDNS COMMAND: runs COMMAND (a string) with DIR as its /etc and
# its standard error in DIR.log; sets `launched` to the pid of the program
# (PIDNS=pidns: the pid of the `unshare` whose child is PID 1 of a new PID
# namespace).
launch() {
    local dir=$1 pidns=$2 command=$3 namespaces=(--mount)
    [ "$pidns" = pidns ] && namespaces+=(--pid --fork)
    mkdir -p "$dir"
    unshare "${namespaces[@]}" --propagation private -- \
        sh -c 'mount --bind "$0" /etc && eval exec "$1"' "$dir" "$command" 2> "$dir.log" &
    launched=$!
}

# ends PID and everything below it
end_tree() {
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

# --- measurements ------------------------------------------------------------

# strace -f -c over SECONDS from the start, marker absent: prints
# "<system calls> <checks>"
traced_run() {
    local dir=$1 seconds=$2 command=$3 tracer
    launch "$dir" plain "strace -f -c -o $dir.strace -- $command"
    tracer=$launched
    sleep "$seconds"
    # strace blocks SIGINT while it runs a command: ending the traced tree
    # ends strace, which then writes its summary.
    kill -KILL $(tree "$tracer" | tail -n +2) 2> /dev/null || true
    wait "$tracer" 2> /dev/null || true
    local calls checks
    calls=$(awk '$NF == "total" { print $4 }' "$dir.strace")
    checks=$(grep -c "Oops i'm not okay" "$dir.log" || true)
    echo "$calls $checks"
}

# system calls per failed check: the difference between a long and a short
# traced run, so that start-up is left out
calls_per_check() {
    local name=$1 command=$2
    traced_run "$work/$name-short" "$short_span" "$command" > "$work/$name-short.result" &
    local short_job=$!
    traced_run "$work/$name-long" "$checks_span" "$command" > "$work/$name-long.result"
    wait "$short_job"
    read -r short_calls short_checks < "$work/$name-short.result"
    read -r long_calls long_checks < "$work/$name-long.result"
    if [ "$long_checks" -le "$short_checks" ]; then echo "?"; return; fi
    awk -v c=$((long_calls - short_calls)) -v n=$((long_checks - short_checks)) \
        'BEGIN { printf (c % n == 0 ? "%d" : "%.1f"), c / n }'
}

# RSS in the wait phase (marker absent)
wait_phase_rss() {
    local name=$1 command=$2
    launch "$work/$name-wait" plain "$command"
    local pid=$launched
    wait_for_text "$work/$name-wait.log" "Oops i'm not okay" 5 || { echo "?"; kill -KILL "$pid"; return; }
    sleep 0.5
    tree_sum "$pid" VmRSS
    end_tree "$pid"
}

# RSS, threads and wake-ups in the run phase: prints "<rss> <threads> <switches>"
run_phase() {
    local name=$1 has_wait=$2 command=$3
    local dir="$work/$name-run"
    mkdir -p "$dir" && touch "$dir/i_am_okay"
    launch "$dir" plain "$command"
    local pid=$launched
    settle "$dir.log" "$has_wait" || { echo "? ? ?"; return; }
    local rss threads before after
    rss=$(tree_sum "$pid" VmRSS)
    threads=$(tree_sum "$pid" Threads)
    before=$(switches "$pid")
    sleep "$idle_span"
    after=$(switches "$pid")
    end_tree "$pid"
    echo "$rss $threads $((after - before))"
}

# SIGTERM to PID 1 of a new PID namespace in the run phase, then SIGKILL
# after the grace period, as a container runtime does
stop_as_pid1() {
    local name=$1 has_wait=$2 command=$3
    local dir="$work/$name-pid1"
    mkdir -p "$dir" && touch "$dir/i_am_okay"
    launch "$dir" pidns "$command"
    local outer=$launched pid1
    settle "$dir.log" "$has_wait" || { echo "?"; return; }
    pid1=$(cat /proc/"$outer"/task/*/children)
    ( sleep "$grace"; touch "$dir.killed"; kill -KILL $pid1 2> /dev/null ) > /dev/null 2>&1 &
    local killer=$! start end status=0
    start=$EPOCHREALTIME
    kill -TERM $pid1
    wait "$outer" || status=$?
    end=$EPOCHREALTIME
    end_tree "$killer"
    local ms
    ms=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
    # unshare --fork passes on the exit status of PID 1. PID 1 cannot be
    # killed by a signal from inside its namespace, so a signal death is the
    # grace period's SIGKILL.
    if [ -e "$dir.killed" ]; then
        echo "$ms ms, killed by SIGKILL after the ${grace} s grace"
    else
        echo "$ms ms, exit status $status"
    fi
}

kib() { [ "$1" = "?" ] && echo "?" || awk -v k="$1" 'BEGIN { printf "%d KiB", k }'; }

# --- the table ---------------------------------------------------------------

echo "| program | executable | RSS, wait phase | RSS, run phase | threads | system calls per failed check | context switches in ${idle_span} s idle | SIGTERM as PID 1 |"
echo "|---|---:|---:|---:|---:|---:|---:|---|"
for entry in "${programs[@]}"; do
    IFS='|' read -r name executable has_wait command <<< "$entry"
    key=$(echo "$name" | tr -c 'a-zA-Z0-9\n' '_')
    size=$(stat -L -c %s "$executable")

    if [ "$has_wait" = yes ]; then
        calls_per_check "$key" "$command" > "$work/$key.calls" &
        calls_job=$!
        wait_rss=$(kib "$(wait_phase_rss "$key" "$command")")
    else
        calls_job=""
        wait_rss="n/a"
    fi
    read -r run_rss threads idle_switches <<< "$(run_phase "$key" "$has_wait" "$command")"
    if [ -n "$calls_job" ]; then
        wait "$calls_job"
        calls=$(cat "$work/$key.calls")
    else
        calls="n/a"
    fi
    stop=$(stop_as_pid1 "$key-1" "$has_wait" "$command")
    case "$stop" in
    *SIGKILL*) ;;
    *)  # fast enough to repeat: the median of five stops
        stops=("$stop")
        for i in 2 3 4 5; do stops+=("$(stop_as_pid1 "$key-$i" "$has_wait" "$command")"); done
        stop="$(printf '%s\n' "${stops[@]}" | sort -n | sed -n 3p) (median of 5)" ;;
    esac

    echo "| $name | $(kib $((size / 1024))) | $wait_rss | $(kib "$run_rss") | $threads | $calls | $idle_switches | $stop |"
done
