# shellcheck shell=sh
# Starts N instances of COMMAND at once and waits for them, for the density
# table: the launching shell stays, once, for all of them.
#
#   many.sh N COMMAND...
n=$1; shift
i=0
while [ "$i" -lt "$n" ]; do "$@" 2> /dev/null & i=$((i + 1)); done
wait
