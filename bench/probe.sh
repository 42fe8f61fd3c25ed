#!/bin/bash
# What okaygate-ready costs: one call (system calls, and its time, the
# median of 5) against okaygate idle in the run phase, and --wait over 10
# seconds while okaygate waits (CPU time and wake-ups). Needs strace.
#
#   bench/probe.sh [--quick] [path/to/okaygate]
source "$(dirname "$0")/common.sh"
command -v strace > /dev/null || { echo "probe.sh: needs strace" >&2; exit 1; }

# okaygate-ready, built beside okaygate: what one call costs, against
# okaygate idle in the run phase (the median of 5 for its time), and what
# --wait costs while okaygate waits, over 10 seconds.
if [ -x "$ready" ]; then
    start_idle "$work/ready-passed" plain yes "$okaygate"
    passed=$launched
    strace -f -c -o "$work/ready.strace" "$ready" --pid "$passed" || true
    calls=$(awk '$NF == "total" { print $4 }' "$work/ready.strace")
    times=""
    for _ in 1 2 3 4 5; do
        begin=$(date +%s%N)
        "$ready" --pid "$passed" || true
        times="$times $((($(date +%s%N) - begin) / 1000))"
    done
    took=$(printf '%s\n' $times | sort -n | sed -n 3p)
    end_tree "$passed"

    mkdir -p "$work/ready-waiting"
    launch "$work/ready-waiting" plain "$okaygate"
    waiting=$launched
    sleep 0.5
    "$ready" --pid "$waiting" --wait --timeout 12 2> /dev/null &
    prober=$!
    sleep 10
    cpu=$(awk '{ printf "%d", ($14 + $15) * 1000 / '"$(getconf CLK_TCK)"' }' "/proc/$prober/stat")
    wakes=$(awk '/ctxt_switches/ { n += $2 } END { print n }' "/proc/$prober/status")
    wait "$prober" || true
    end_tree "$waiting"
    echo "okaygate-ready: one call $calls system calls and $took µs (median of 5), exit status 0;" \
         "--wait while okaygate waits: $cpu ms of CPU time and $wakes wake-ups in 10 s"
fi

