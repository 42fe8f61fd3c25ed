#!/bin/bash
# Footprint and stop latency of okaygate (the default musl build and, where
# it was built beside it, the glibc build) beside the programs people use
# instead: a shell loop around `sleep 10`, `sleep infinity`, `catatonit -P`
# and `tini -s -- sleep infinity` (each where installed). Prints two
# Markdown tables: one row per program, then a density run (many instances
# at once, idle in the run phase) that splits what each instance costs into
# the program's own memory and what the kernel spends on every process.
#
#   bench/footprint.sh [--quick] [path/to/okaygate]
#
# The glibc build is taken from beside the executable, as okaygate-glibc.
# --quick: short spans, okaygate's builds alone and a small density run (for
# CI: it proves the script runs).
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
okaygate_glibc=$(dirname "$okaygate")/okaygate-glibc

retry=10           # okaygate's retry interval, seconds
grace=10           # what a container runtime waits after SIGTERM before SIGKILL
if $quick; then
    idle_span=2    # run phase span over which wake-ups are counted
    checks_span=$((retry + 1))   # 2 checks: at start and after one interval
    instances=${DENSITY_INSTANCES:-20}
    rounds=1
else
    idle_span=10
    checks_span=$((2 * retry + 5))   # 3 checks: two whole intervals
    instances=1000
    rounds=5
fi
short_span=$((retry / 2))           # 1 check

[ "$(id -u)" = 0 ] || { echo "footprint.sh: needs root for mount and PID namespaces" >&2; exit 1; }
command -v strace > /dev/null || { echo "footprint.sh: needs strace" >&2; exit 1; }
[ -x "$okaygate" ] || { echo "footprint.sh: no okaygate at $okaygate (build it first)" >&2; exit 1; }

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
if [ -x "$okaygate_glibc" ]; then
    programs+=("okaygate, glibc build|$okaygate_glibc|yes|$okaygate_glibc")
fi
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
    echo "$launched" >> "$work/started"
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

# start_idle DIR PIDNS HAS_WAIT COMMAND: launches COMMAND with the marker
# already in DIR (its /etc) and waits until it idles in the run phase
start_idle() {
    local dir=$1 pidns=$2 has_wait=$3 command=$4
    mkdir -p "$dir" && touch "$dir/i_am_okay"
    launch "$dir" "$pidns" "$command"
    settle "$dir.log" "$has_wait"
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

# Where the figures come from: every figure quoted anywhere is this output.
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "Machine: $(uname -m), Linux $(uname -r), ${cpu:-unknown CPU}, $(nproc) cores," \
     "$(awk '/^MemTotal:/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); $(date -u +%Y-%m-%d)"
echo
echo "| program | executable | RSS, wait phase | RSS, run phase | private dirty, run phase | threads | system calls per failed check | context switches in ${idle_span} s idle | SIGTERM as PID 1 |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---|"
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
done

# --- density -----------------------------------------------------------------

# Many instances at once, all idle in the run phase, in one private mount
# namespace whose /etc holds the marker: what each costs the machine
# (MemAvailable), how much of that is the kernel's, per process (page
# tables, kernel stack, unreclaimable slab: reclaimable slab counts as
# available), and the program's own (its private dirty memory). The
# launching shell stays, once, for all of them.
cat > "$work/many.sh" << 'EOF_MANY'
n=$1; shift
i=0
while [ "$i" -lt "$n" ]; do "$@" 2> /dev/null & i=$((i + 1)); done
wait
EOF_MANY

# "MemAvailable PageTables KernelStack SUnreclaim", in kB, in this order
meminfo() {
    awk '{ v[$1] = $2 } END { print v["MemAvailable:"], v["PageTables:"], v["KernelStack:"], v["SUnreclaim:"] }' /proc/meminfo
}

children() { cat /proc/"$1"/task/*/children 2> /dev/null; }

# waits (10 s at most) until MemAvailable and the kernel's figures hold
# still: memory and page tables that earlier runs freed are returned lazily
# and would blur the figures
settle_memory() {
    local i last now
    last=$(meminfo)
    for ((i = 0; i < 20; i++)); do
        sleep 0.5
        now=$(meminfo)
        awk -v a="$last" -v b="$now" 'BEGIN {
            split(a, x, " "); split(b, y, " ")
            limit[1] = 256; limit[2] = 64; limit[3] = 64; limit[4] = 64
            for (f = 1; f <= 4; f++) if (x[f] - y[f] > limit[f] || y[f] - x[f] > limit[f]) exit 1
        }' && return
        last=$now
    done
}

# one round: prints the cost per instance, in kB, of "MemAvailable
# PageTables KernelStack SUnreclaim": each the mean of the rise when the
# instances start and the fall when they end, every reading taken once
# memory holds still, so that a drift of the machine in either direction
# cancels out; then the instances' own memory, their private dirty memory
# from smaps_rollup
density_round() {
    local name=$1 command=$2 dir="$work/$name-density" launcher count i
    mkdir -p "$dir" && touch "$dir/i_am_okay"
    local before during after
    settle_memory
    before=$(meminfo)
    launch "$dir" plain "$shell $work/many.sh $instances $command"
    launcher=$launched    # unshare execs the launching shell: the same pid
    for ((i = 0; i < 3000; i++)); do
        count=$(children "$launcher" | wc -w)
        [ "$count" -ge "$instances" ] && break
        sleep 0.01
    done
    sleep 2    # every instance has gone through its start-up and sleeps
    settle_memory
    during=$(meminfo)
    local own
    own=$(for i in $(children "$launcher"); do cat /proc/"$i"/smaps_rollup 2> /dev/null; done |
        awk -v n="$instances" '$1 == "Private_Dirty:" { total += $2 } END { printf "%.1f", total / n }')
    end_tree "$launcher"
    settle_memory
    after=$(meminfo)
    [ "${count:-0}" -ge "$instances" ] || { echo "? ? ? ? ?"; return; }
    awk -v n="$instances" -v b="$before" -v d="$during" -v a="$after" -v own="$own" 'BEGIN {
        split(b, x, " "); split(d, y, " "); split(a, z, " ")
        printf "%.1f", ((x[1] - y[1]) + (z[1] - y[1])) / 2 / n
        for (f = 2; f <= 4; f++) printf " %.1f", ((y[f] - x[f]) + (y[f] - z[f])) / 2 / n
        print " " own
    }'
}

# the round whose MemAvailable drop is the median, whole
density() {
    local name=$1 command=$2 round
    for ((round = 1; round <= rounds; round++)); do density_round "$name-$round" "$command"; done |
        sort -g -k1,1 | awk '{ row[NR] = $0 } END { print row[int((NR + 1) / 2)] }'
}

density_programs=("okaygate|$okaygate")
[ -x "$okaygate_glibc" ] && density_programs+=("okaygate, glibc build|$okaygate_glibc")
if ! $quick && command -v catatonit > /dev/null; then
    density_programs+=("catatonit -P|$(command -v catatonit) -P")
fi

# Every architecture's executable (the dist target) and this machine's
# image (the image target), where they were built.
dist=$(dirname "$okaygate")/dist
if ls "$dist"/okaygate-linux-* > /dev/null 2>&1; then
    echo
    echo "| architecture | okaygate | okaygate-ready |"
    echo "|---|---:|---:|"
    for file in "$dist"/okaygate-linux-*; do
        platform=${file##*-linux-}
        probe=$dist/okaygate-ready-linux-$platform
        echo "| $platform | $(stat -c %s "$file") bytes | $([ -f "$probe" ] && stat -c %s "$probe" || echo ?) bytes |"
    done
fi
if command -v podman > /dev/null && podman image exists localhost/okaygate:latest 2> /dev/null; then
    echo
    echo "Image localhost/okaygate:latest: $(podman image inspect --format '{{.Size}}' localhost/okaygate:latest) bytes (podman's size)"
fi

# okaygate-ready, built beside okaygate: what one call costs, against
# okaygate idle in the run phase (the median of 5 for its time), and what
# --wait costs while okaygate waits, over 10 seconds.
ready=$(dirname "$okaygate")/okaygate-ready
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
    "$ready" --pid "$waiting" --wait --timeout 12 &
    prober=$!
    sleep 10
    cpu=$(awk '{ printf "%d", ($14 + $15) * 1000 / '"$(getconf CLK_TCK)"' }' "/proc/$prober/stat")
    wakes=$(awk '/ctxt_switches/ { n += $2 } END { print n }' "/proc/$prober/status")
    wait "$prober" || true
    end_tree "$waiting"
    echo
    echo "okaygate-ready: one call $calls system calls and $took µs (median of 5), exit status 0;" \
         "--wait while okaygate waits: $cpu ms of CPU time and $wakes wake-ups in 10 s"
fi

# Below this many instances the machine-wide figures drown in the
# machine's own drift (they even come out negative): only the per-process
# figure is printed then.
min_machine_wide=500
echo
echo "Density: $instances instances at once, idle in the run phase; per instance, the median of $rounds round(s):"
echo
if [ "$instances" -ge "$min_machine_wide" ]; then
    echo "| program | MemAvailable drop | kernel: page tables | kernel: stack | kernel: unreclaimable slab | the program's own: private dirty |"
    echo "|---|---:|---:|---:|---:|---:|"
else
    echo "| program | the program's own: private dirty |"
    echo "|---|---:|"
fi
for entry in "${density_programs[@]}"; do
    IFS='|' read -r name command <<< "$entry"
    key=$(echo "$name" | tr -c 'a-zA-Z0-9\n' '_')
    read -r drop tables stack slab own <<< "$(density "$key" "$command")"
    if [ "$instances" -ge "$min_machine_wide" ]; then
        echo "| $name | $drop kB | $tables kB | $stack kB | $slab kB | $own kB |"
    else
        echo "| $name | $own kB |"
    fi
done
if [ "$instances" -lt "$min_machine_wide" ]; then
    echo
    echo "(The machine-wide figures need at least $min_machine_wide instances: run without --quick.)"
fi
