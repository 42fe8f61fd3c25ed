# shellcheck shell=sh
# The signed release that the release test left (HANDOFF_DIR), served the
# way a mirror of the release folder serves it: by a static server of the
# test's own on 127.0.0.1, its repositories made again for the server's
# address, as the release target makes them with -DRELEASE_URL, by the same
# script. Sourced by the tests that install from it.
#
#   serve_release SOURCE_DIR HANDOFF_DIR WORK
#       the release copied to WORK/served/release and its GPG home to
#       WORK/gnupg (exported as GNUPGHOME); sets $key (the release key's
#       fingerprint), $served, $server (the server's pid: stop_server ends
#       it) and $base (its address); the release's repositories made for
#       $base/release
#   repository NAME [KEY]
#       the repositories of the packages in $served/NAME, for $base/NAME,
#       signed with KEY; their okaygate.repo names its key in the root
#       $rpm_key_root where that is set (dnf reads a file:// key from the
#       machine's own root, even with --installroot)
#   stop_server
#       ends the server and the GPG home's agent

serve_release() {
    release_source=$1
    [ -f "$2/key" ] || { echo "no signed release in $2 (the release test leaves it)"; return 1; }
    cp -a "$2/gnupg" "$3/gnupg"
    GNUPGHOME=$3/gnupg
    export GNUPGHOME
    key=$(cat "$2/key")
    served=$3/served
    mkdir -p "$served"
    cp -a "$2/release" "$served/release"
    python3 -u -m http.server --bind 127.0.0.1 0 --directory "$served" > "$3/server.log" 2>&1 &
    server=$!
    port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\) .*/\1/p' "$3/server.log")
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { cat "$3/server.log"; echo "the server did not start"; return 1; }
    base=http://127.0.0.1:$port
    repository release "$key"
}

repository() {
    SOURCE_DATE_EPOCH=$(git -C "$release_source" log -1 --format=%ct) \
        "$release_source/cmake/repositories.sh" "$served/$1" "$base/$1" "${2:-}"
    if [ -n "${rpm_key_root:-}" ]; then
        sed -i "s|^gpgkey=file:///etc/pki/|gpgkey=file://$rpm_key_root/etc/pki/|" "$served/$1/rpm/okaygate.repo"
    fi
}

stop_server() {
    if [ -n "${server:-}" ]; then kill "$server" 2> /dev/null || true; fi
    if [ -n "${GNUPGHOME:-}" ]; then gpgconf --kill all 2> /dev/null || true; fi
}
