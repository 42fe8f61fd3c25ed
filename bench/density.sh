#!/bin/bash
# Density: many instances at once, all idle in the run phase, in one
# private mount namespace whose /etc holds the marker: what each costs the
# machine (MemAvailable), how much of that is the kernel's, per process
# (page tables, kernel stack, unreclaimable slab: reclaimable slab counts
# as available), and the program's own (its private dirty memory). One
# Markdown table: okaygate, its glibc build, and catatonit -P.
#
#   bench/density.sh [--quick] [path/to/okaygate]
# shellcheck source=SCRIPTDIR/common.sh
source "$(dirname "$0")/common.sh"

if $quick; then
    instances=${DENSITY_INSTANCES:-20}
    rounds=1
else
    instances=1000
    rounds=5
fi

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
    local name=$1 command=$2
    local dir="$work/$name-density" launcher count i
    mkdir -p "$dir" && touch "$dir/i_am_okay"
    local before during after
    settle_memory
    before=$(meminfo)
    launch "$dir" plain "$shell $bench/many.sh $instances $command"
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

# Below this many instances the machine-wide figures drown in the
# machine's own drift (they even come out negative): only the per-process
# figure is printed then.
min_machine_wide=500
echo "Density: $instances instances at once, idle in the run phase; per instance, the median of $rounds round(s):"
echo
if [ "$instances" -ge "$min_machine_wide" ]; then
    echo "| program | MemAvailable drop | kernel: page tables | kernel: stack | kernel: unreclaimable slab | the program's own: private dirty |"
    echo "|---|---:|---:|---:|---:|---:|"
else
    echo "| program | the program's own: private dirty |"
    echo "|---|---:|"
fi
# One row: NAME and COMMAND.
row() {
    local name=$1 command=$2 key drop tables stack slab own
    key=$(echo "$name" | tr -c 'a-zA-Z0-9\n' '_')
    read -r drop tables stack slab own <<< "$(density "$key" "$command")"
    if [ "$instances" -ge "$min_machine_wide" ]; then
        echo "| $name | $drop kB | $tables kB | $stack kB | $slab kB | $own kB |"
    else
        echo "| $name | $own kB |"
    fi
}
row okaygate "$okaygate"
[ -x "$okaygate_glibc" ] && row "okaygate, glibc build" "$okaygate_glibc"
if ! $quick && command -v catatonit > /dev/null; then
    row "catatonit -P" "$(command -v catatonit) -P"
fi
if [ "$instances" -lt "$min_machine_wide" ]; then
    echo
    echo "(The machine-wide figures need at least $min_machine_wide instances: run without --quick.)"
fi
