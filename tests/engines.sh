# shellcheck shell=sh
# What the engine tests share, sourced by them: a Docker daemon of a test's
# own, and a poll for what an engine prints.
#
# The daemon: its data, exec root, pid file and socket in a folder of the
# test's (a short path, for the sockets), no networking of its own, and the
# open-files and process limits below the machine's hard ones. It pulls
# from registries on the loopback over plain HTTP, as Docker does by
# default.
#
#   start_dockerd FOLDER   starts it, sets DOCKER_HOST, waits until it answers
#   dockerd_answers FOLDER waits until the daemon of FOLDER answers (its
#                          log and a failure after 30 seconds)
#   stop_dockerd FOLDER    removes its containers, ends it by its pid and
#                          unmounts what it left in FOLDER
#   until_shows SECONDS TEXT COMMAND...
#                          polls until the command's output contains TEXT,
#                          for at most SECONDS
#   next_check_passes ENGINE IMAGE MARKER
#                          the marker (a file) copied in right after
#                          okaygate's first check: the probe run by
#                          `ENGINE exec` as the image's user says that the
#                          next check passes
docker=/usr/bin/docker   # Debian's client, whatever else is on the PATH

start_dockerd() {
    export DOCKER_HOST="unix://$1/docker.sock"
    dockerd --data-root "$1/data" --exec-root "$1/exec" --pidfile "$1/dockerd.pid" -H "$DOCKER_HOST" \
        --storage-driver vfs --bridge none --iptables=false --ip6tables=false --ip-masq=false \
        --default-ulimit nofile=1024:1024 --default-ulimit nproc=1024:1024 > "$1/dockerd.log" 2>&1 &
    dockerd_answers "$1"
}

dockerd_answers() {
    for _ in $(seq 150); do DOCKER_HOST="unix://$1/docker.sock" $docker info > /dev/null 2>&1 && return 0; sleep 0.2; done
    tail -n 20 "$1/dockerd.log"
    echo "FAILED: dockerd did not start"
    return 1
}

stop_dockerd() {
    if [ -f "$1/dockerd.pid" ]; then
        # shellcheck disable=SC2046 # one argument per container
        $docker rm -f -v $($docker ps -aq) > /dev/null 2>&1 || true
        pid=$(cat "$1/dockerd.pid")
        # Only a pid above 0: "kill 0" or "kill -1" would reach far more.
        case $pid in
        [1-9]*[!0-9]* | '' | [!1-9]*) ;;
        *)
            kill "$pid" 2> /dev/null || true
            for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
            ;;
        esac
    fi
    umount -R "$1/data" 2> /dev/null || true
}

until_shows() {
    seconds=$1 text=$2
    shift 2
    end=$(($(date +%s) + seconds))
    while [ "$(date +%s)" -le "$end" ]; do
        "$@" 2>&1 | grep -qF -- "$text" && return 0
        sleep 0.2
    done
    return 1
}

next_check_passes() {
    engine=$1 image=$2 marker=$3
    should_pass="okaygate-ready: pid 1 is waiting: /etc/i_am_okay is there now: okaygate's next check, at most 10 seconds away, should pass the gate"
    # On a loaded machine okaygate's next check may come before the answer
    # (the answer then does not count): up to three runs.
    for _ in 1 2 3; do
        $engine run -d --name okaygate-next --network none "$image" > /dev/null || return 1
        # shellcheck disable=SC2086 # the engine's command with its options
        until_shows 5 "Oops i'm not okay" $engine logs okaygate-next || { echo "FAILED: no wait message"; return 1; }
        $engine cp "$marker" okaygate-next:/marker/i_am_okay || { echo "FAILED: $engine cp"; return 1; }
        said=$($engine exec okaygate-next /okaygate-ready 2>&1) && status=0 || status=$?
        checks=$($engine logs okaygate-next 2>&1 | grep -c "Oops i'm not okay")
        $engine rm -f -t 0 okaygate-next > /dev/null 2>&1 || $engine rm -f okaygate-next > /dev/null
        [ "$checks" = 1 ] || continue
        [ "$status:$said" = "1:$should_pass" ] && return 0
        echo "FAILED: $engine exec's probe answered $status: $said"
        return 1
    done
    echo "FAILED: okaygate checked again before the answer, three times: the machine is too loaded"
    return 1
}
