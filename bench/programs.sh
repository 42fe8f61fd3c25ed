#!/bin/bash
# Footprint and stop latency of okaygate (the default musl build and, where
# it was built beside it, the glibc build) beside the programs people use
# instead: a shell loop around `sleep 10`, `sleep infinity`, `catatonit -P`
# and `tini -s -- sleep infinity` (each where installed): one Markdown
# table, a row per program. Needs strace.
#
#   bench/programs.sh [--quick] [path/to/okaygate]
# shellcheck source=SCRIPTDIR/common.sh
source "$(dirname "$0")/common.sh"
command -v strace > /dev/null || { echo "programs.sh: needs strace" >&2; exit 1; }

if $quick; then
    idle_span=2    # run phase span over which wake-ups are counted
    checks_span=$((retry + 1))   # 2 checks: at start and after one interval
else
    idle_span=10
    checks_span=$((2 * retry + 5))   # 3 checks: two whole intervals
fi
short_span=$((retry / 2))           # 1 check

# strace -f -c over SECONDS from the start, marker absent: prints
# "<system calls> <checks>"
traced_run() {
    local dir=$1 seconds=$2 command=$3 tracer
    launch "$dir" plain "strace -f -c -o $dir.strace -- $command"
    tracer=$launched
    sleep "$seconds"
    # strace blocks SIGINT while it runs a command: ending the traced tree
    # ends strace, which then writes its summary.
    # shellcheck disable=SC2046 # pids, a word each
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

# RSS, private dirty memory, threads and wake-ups in the run phase: prints
# "<rss> <private dirty> <threads> <switches>"
run_phase() {
    local name=$1 has_wait=$2 command=$3
    start_idle "$work/$name-run" plain "$has_wait" "$command" || { echo "? ? ? ?"; return; }
    local pid=$launched
    local rss dirty threads before after
    rss=$(tree_sum "$pid" VmRSS)
    dirty=$(tree_sum "$pid" Private_Dirty smaps_rollup)
    threads=$(tree_sum "$pid" Threads)
    before=$(switches "$pid")
    sleep "$idle_span"
    after=$(switches "$pid")
    end_tree "$pid"
    echo "$rss $dirty $threads $((after - before))"
}

# SIGTERM to PID 1 of a new PID namespace in the run phase, then SIGKILL
# after the grace period, as a container runtime does
stop_as_pid1() {
    local name=$1 has_wait=$2 command=$3
    local dir="$work/$name-pid1"
    start_idle "$dir" pidns "$has_wait" "$command" || { echo "?"; return; }
    local outer=$launched pid1
    pid1=$(cat /proc/"$outer"/task/*/children)
    pid1=${pid1%% *}   # the children file ends in a blank
    is_pid "$pid1" || { echo "?"; end_tree "$outer"; return; }
    ( sleep "$grace"; touch "$dir.killed"; kill -KILL "$pid1" 2> /dev/null ) > /dev/null 2>&1 &
    local killer=$! start end status=0
    start=$EPOCHREALTIME
    kill -TERM "$pid1"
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


# One row: NAME, the EXECUTABLE whose size is shown, whether it HAS_WAIT (a
# wait phase), and its COMMAND.
row() {
    local name=$1 executable=$2 has_wait=$3 command=$4 key size wait_rss calls_job calls stop i
    local run_rss run_dirty threads idle_switches stops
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
    read -r run_rss run_dirty threads idle_switches <<< "$(run_phase "$key" "$has_wait" "$command")"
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

    echo "| $name | $(kib $((size / 1024))) | $wait_rss | $(kib "$run_rss") | $(kib "$run_dirty") | $threads | $calls | $idle_switches | $stop |"
}

echo "| program | executable | RSS, wait phase | RSS, run phase | private dirty, run phase | threads | system calls per failed check | context switches in ${idle_span} s idle | SIGTERM as PID 1 |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---|"
row okaygate "$okaygate" yes "$okaygate"
[ -x "$okaygate_glibc" ] && row "okaygate, glibc build" "$okaygate_glibc" yes "$okaygate_glibc"
if ! $quick; then
    row "shell loop ($(basename "$shell")) + sleep 10" "$shell" yes "$shell $bench/gate-loop.sh"
    sleep_bin=$(command -v sleep)
    row "sleep infinity" "$sleep_bin" no "$sleep_bin infinity"
    if command -v catatonit > /dev/null; then
        row "catatonit -P" "$(command -v catatonit)" no "$(command -v catatonit) -P"
    fi
    if command -v tini > /dev/null; then
        row "tini -s -- sleep infinity" "$(command -v tini)" no "$(command -v tini) -s -- $sleep_bin infinity"
    fi
fi
