# shellcheck shell=sh
# The same gate as okaygate, in POSIX shell, for the programs table: `true <`
# opens the marker for reading (`:` would not do: a failed redirection of
# a special built-in ends the shell).
log() { printf "%s %s\n" "$(date "+%Y/%m/%d %H:%M:%S")" "$1" >&2; }
until true 2> /dev/null < /etc/i_am_okay; do
    log "Oops i'm not okay. i will try again after 10 seconds"
    sleep 10
done
log "Wow i did it!"
log "Application started!!"
exec sleep infinity
