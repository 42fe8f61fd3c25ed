#!/bin/sh
# The whole life of the gate in about 25 seconds, on standard error:
# okaygate starts with a folder of its own as /etc (a private mount
# namespace: the machine's real /etc/i_am_okay is never touched), waits and
# says so, the marker is created, the announcements follow at the next
# check, and SIGTERM ends it.
#
#   examples/demo.sh [path/to/okaygate]     (default: build/okaygate)
set -eu
program=$(realpath "${1:-$(dirname "$0")/../build/okaygate}")
[ -x "$program" ] || { echo "demo: no okaygate at $program (build it first)" >&2; exit 1; }
etc=$(mktemp -d)
chmod 755 "$etc"
trap 'rm -rf "$etc"' EXIT
# The machine's own zone, which the private /etc would hide.
if [ -z "${TZ+set}" ] && [ -e /etc/localtime ]; then
    TZ=$(realpath /etc/localtime)
    export TZ
fi
# As root a mount namespace; otherwise a user namespace too.
namespace="unshare --mount"
[ "$(id -u)" = 0 ] || namespace="unshare --map-root-user --mount"

say() { echo "demo: $*" >&2; }
say "okaygate starts; its /etc is $etc, where there is no i_am_okay yet"
# shellcheck disable=SC2016 # expanded by the inner shell
$namespace sh -c 'mount --bind "$1" /etc && exec "$2"' demo "$etc" "$program" &
gate=$!
sleep 12
say "touch $etc/i_am_okay"
touch "$etc/i_am_okay"
sleep 10
say "the gate has passed; SIGTERM ends okaygate (pid $gate)"
kill -TERM "$gate"
status=0
wait "$gate" || status=$?
if [ "$status" -eq 143 ]; then say "ended by SIGTERM"; else say "ended with status $status"; fi
