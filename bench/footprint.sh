#!/bin/bash
# Every figure of okaygate's footprint that the README shows, in one run:
# the machine, then each table of its own script (programs.sh, density.sh,
# artifacts.sh, probe.sh), with the same arguments.
#
#   bench/footprint.sh [--quick] [path/to/okaygate]
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)

# Where the figures come from: every figure quoted anywhere is this output.
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "Machine: $(uname -m), Linux $(uname -r), ${cpu:-unknown CPU}, $(nproc) cores," \
     "$(awk '/^MemTotal:/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); $(date -u +%Y-%m-%d)"
for table in programs artifacts probe density; do
    output=$("$bench/$table.sh" "$@")
    [ -z "$output" ] || printf '\n%s\n' "$output"
done
