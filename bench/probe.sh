#!/bin/bash
# What okaygate-ready costs: one call (system calls, and its time, the
# median of 5) on okaygate idle in the run phase, and behind tini with
# 5,000 other processes on the machine beside a direct call at that load
# (the walk below an init follows the processes below it, not the
# machine's); and --wait over 10 seconds while okaygate waits (CPU time and
# wake-ups). Needs strace; tini for the call behind an init.
#
#   bench/probe.sh [--quick] [path/to/okaygate]
# shellcheck source=SCRIPTDIR/common.sh
source "$(dirname "$0")/common.sh"
command -v strace > /dev/null || { echo "probe.sh: needs strace" >&2; exit 1; }
[ -x "$ready" ] || exit 0

crowd=5000   # other processes on the machine
$quick && crowd=200

# "CALLS TIME": the system calls of one call, and its time in µs (the
# median of 5).
one_call() {
    local calls times="" begin
    strace -f -c -o "$work/ready.strace" "$ready" "$@" 2> /dev/null || true
    calls=$(awk '$NF == "total" { print $4 }' "$work/ready.strace")
    for _ in 1 2 3 4 5; do
        begin=$(date +%s%N)
        "$ready" "$@" 2> /dev/null || true
        times="$times $((($(date +%s%N) - begin) / 1000))"
    done
    # shellcheck disable=SC2086 # the times, a word each
    echo "$calls $(printf '%s\n' $times | sort -n | sed -n 3p)"
}

row() { echo "| $1 | $2 | $3 µs |"; }

# waits up to 5 s until okaygate-ready answers 0 about PID
until_passed() {
    local i
    for ((i = 0; i < 500; i++)); do "$ready" --pid "$1" 2> /dev/null && return 0; sleep 0.01; done
    return 1
}

echo "| okaygate-ready, one call (exit status 0) | system calls | time (median of 5) |"
echo "|---|---:|---:|"
start_idle "$work/ready-passed" plain yes "$okaygate"
passed=$launched
read -r calls took < <(one_call --pid "$passed")
row "on okaygate" "$calls" "$took"

if command -v tini > /dev/null; then
    # Other processes, each a sleep below one shell.
    ( for ((i = 0; i < crowd; i++)); do sleep 600 & done; wait ) > /dev/null 2>&1 &
    crowd_pid=$!
    echo "$crowd_pid" >> "$work/started"
    for ((i = 0; i < 3000; i++)); do
        [ "$(wc -w < /proc/"$crowd_pid"/task/"$crowd_pid"/children)" -ge "$crowd" ] && break
        sleep 0.01
    done
    mkdir -p "$work/ready-init"
    touch "$work/ready-init/i_am_okay"
    launch "$work/ready-init" plain "$(command -v tini) -s -- $okaygate"
    init=$launched
    if until_passed "$init"; then
        read -r calls took < <(one_call --pid "$init")
        row "behind tini, $crowd processes on the machine" "$calls" "$took"
        read -r calls took < <(one_call --pid "$passed")
        row "on okaygate, $crowd processes on the machine" "$calls" "$took"
    else
        row "behind tini, $crowd processes on the machine" "?" "?"
    fi
    end_tree "$init"
    end_tree "$crowd_pid"
fi
end_tree "$passed"
echo

mkdir -p "$work/ready-waiting"
launch "$work/ready-waiting" plain "$okaygate"
waiting=$launched
sleep 0.5
"$ready" --pid "$waiting" --wait --timeout 12 2> /dev/null &
prober=$!
sleep 10
# The probe and the child that looks for it.
read -r looker _ < "/proc/$prober/task/$prober/children" || true  # (no line feed at its end)
cpu=$(cat "/proc/$prober/stat" "/proc/$looker/stat" | awk '{ t += $14 + $15 } END { printf "%d", t * 1000 / '"$(getconf CLK_TCK)"' }')
wakes=$(cat "/proc/$prober/status" "/proc/$looker/status" | awk '/ctxt_switches/ { n += $2 } END { print n }')
wait "$prober" || true
end_tree "$waiting"
echo "okaygate-ready --wait while okaygate waits: $cpu ms of CPU time and $wakes wake-ups in 10 s"
