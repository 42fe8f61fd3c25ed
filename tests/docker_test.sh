#!/bin/sh
# okaygate in Docker and Docker Compose (Debian's docker.io and
# docker-compose), as their users run them: the documentation's Docker, load and
# Compose blocks as printed (build, run, logs, the health check with
# okaygate-ready, the marker copied in through the image's /etc link, stop;
# the release's archive loaded; a Compose service that waits for the gate),
# the documentation's Dockerfile lines built as printed and run,
# then the loaded image's stop time, the probe by `docker exec` with the
# marker just copied in and okaygate's next check to come, docker-init in
# front of okaygate, a read-only root with the marker in a volume of its
# own, and containers that share a PID namespace (--pid container:NAME,
# --pid=host, Compose's pid: "service:NAME"), each probed for its own
# okaygate.
#
#   docker_test.sh SOURCE_DIR BUILD_DIR VERSION
#
# The documentation's blocks run with the substitutions they need here, and no
# other: this build folder for `build`, Debian's docker client for
# `docker`, the test's own archive for the release's, and
# COMPOSE_PROJECT_NAME=okaygatetest for Compose's containers.
#
# A Docker daemon of the test's own: its data, exec root, pid file and
# socket in a temporary folder, no networking of its own; it and everything
# it ran are ended and removed afterwards.
set -eu
source=$1 build=$2 version=$3
image=okaygate:$version
state=$(mktemp -d /tmp/okaygate-docker-XXXXXX)   # a short path, for the sockets
fail() { echo "FAILED: $*"; exit 1; }
podman=podman
# shellcheck source=tests/engines.sh
. "$(dirname "$0")/engines.sh"
# shellcheck source=tests/readme.sh
. "$(dirname "$0")/readme.sh"

cleanup() {
    if [ -f "$state/dockerd.pid" ]; then
        (cd "$source" && COMPOSE_PROJECT_NAME=okaygatetest docker-compose -f examples/compose/compose.yaml down -v \
            > /dev/null 2>&1) || true
    fi
    stop_dockerd "$state"
    [ ! -d "$state/podman" ] || $podman rmi -a -f > /dev/null 2>&1 || true
    rm -rf "$state"
}
trap cleanup EXIT
start_dockerd "$state" || exit 1
export docker   # for the blocks

health() { $docker inspect --format '{{.State.Health.Status}}' "$1"; }
marker=$state/i_am_okay
touch "$marker"

# The block of the page PAGE (README.md, docs/...) that starts with
# FIRST_LINE, run from the repository with the substitutions above and the
# EXPECTATIONS (see readme.sh).
readme() {
    page=$1
    shift
    # shellcheck disable=SC2016 # $docker is put into the block, for it to expand
    readme_block "$source/$page" "$1" | sed -e "s|cmake --build build |cmake --build $build |g" \
        -e "s| build/image-context| $build/image-context|g" -e 's/\(^\|&& \|; \|\$(\)docker /\1$docker /g' \
        -e "s| okaygate-1\.0\.0-linux-amd64\.docker\.tar| $state/dist/okaygate-$version-linux-$platform.docker.tar|g" \
        > "$state/block.sh"
    [ -s "$state/block.sh" ] || fail "no block in $page starts with: $1"
    (cd "$source" && run_block "$state/block.sh" "$2") || fail "the block of $page that starts with: $1"
}
platform=$(dpkg --print-architecture)

echo "# the README's Docker block: build, run, logs, health while waiting and after docker cp, stop"
readme README.md "cmake --build build --target image-context" "the wait message|Oops i'm not okay
starting|starting
0: the gate has passed, within 10 seconds|0|!waiting|!cannot tell
the announcements|Application started!!
healthy: the next health check, within 5 seconds|healthy|!unhealthy
2: SIGTERM as PID 1|2"
echo "# the Dockerfile lines of the README and docs/docker.md, as printed, build the image from the context's files"
for page in README.md docs/docker.md; do
    # shellcheck disable=SC2016 # sed's own $, not the shell's
    sed -n '/^```dockerfile$/,/^```$/{/^```/d;p}' "$source/$page" > "$state/Dockerfile"
    grep -q '^FROM ' "$state/Dockerfile" || fail "the Dockerfile lines of $page have no FROM"
    $docker build -q -t okaygate-printed:test -f "$state/Dockerfile" "$build/image-context" > /dev/null ||
        fail "the Dockerfile lines of $page do not build"
    [ "$($docker image inspect --format '{{json .Config.Entrypoint}} {{.Config.User}} {{json .Config.Healthcheck.Test}}' okaygate-printed:test)" = \
      '["/okaygate"] 65532:65532 ["CMD","/okaygate-ready"]' ] || fail "the image of $page's Dockerfile lines"
    $docker run -d --name okaygate-printed --network none okaygate-printed:test > /dev/null
    until_shows 5 "Oops i'm not okay" $docker logs okaygate-printed || fail "no wait message from the image of $page's lines"
    $docker rm -f okaygate-printed > /dev/null
    $docker rmi okaygate-printed:test > /dev/null
done

echo "# the built image: labelled from the context alone, with its health check"
labels=$($docker image inspect --format \
    '{{index .Config.Labels "org.opencontainers.image.version"}} {{index .Config.Labels "org.opencontainers.image.created"}}' "$image")
case $labels in
"$version "1970-*|*unknown*) fail "labels: $labels" ;;
"$version "20*) ;;
*) fail "labels: $labels" ;;
esac
[ "$($docker image inspect --format '{{json .Config.Healthcheck.Test}}' "$image")" = '["CMD","/okaygate-ready"]' ] ||
    fail "no health check in $image"

echo "# the release's Docker archive of this machine's image: docker load names it $image, with its health check;"
echo "# podman load names it localhost/$image"
podman="podman --root $state/podman/root --runroot $state/podman/run --storage-driver vfs --runtime runc --cgroup-manager cgroupfs --events-backend file"
mkdir "$state/dist"
cp "$build/dist/okaygate-linux-$platform" "$build/dist/okaygate-ready-linux-$platform" "$state/dist/"
PODMAN=$podman "$source/cmake/image.sh" okaygate "$version" "$source" "$state/dist" "$platform" > "$state/image.log" 2>&1 ||
    { cat "$state/image.log"; fail "the image target's script"; }
$podman rmi -a -f > /dev/null 2>&1 || true
loaded=$($podman load -q -i "$state/dist/okaygate-$version-linux-$platform.docker.tar" 2>&1) || fail "podman load: $loaded"
[ "$loaded" = "Loaded image: localhost/$image" ] || fail "podman load says: $loaded"
[ "$($podman image inspect "localhost/$image" | jq -c '.[0].Healthcheck.Test')" = '["CMD","/okaygate-ready"]' ] ||
    fail "podman load lost the health check"
$podman rmi -a -f > /dev/null 2>&1 || true
$docker rmi "$image" > /dev/null
readme docs/docker.md "docker load -i" "Loaded image: okaygate:1.0.0|Loaded image: $image"
[ "$($docker image inspect --format '{{json .Config.Healthcheck}}' "$image")" = \
  '{"Test":["CMD","/okaygate-ready"],"Interval":5000000000,"Timeout":3000000000,"StartPeriod":31536000000000000,"Retries":1}' ] ||
    fail "the loaded image's health check: $($docker image inspect --format '{{json .Config.Healthcheck}}' "$image")"

echo "# the loaded image: health while waiting and after docker cp, stop at once"
$docker run -d --name okaygate-test --network none "$image" > /dev/null
until_shows 5 "Oops i'm not okay" $docker logs okaygate-test || fail "no wait message"
sleep 6   # at least one health check
[ "$(health okaygate-test)" = starting ] || fail "while waiting, health is $(health okaygate-test)"
$docker cp "$marker" okaygate-test:/etc/i_am_okay || fail "docker cp through /etc/i_am_okay"
until_shows 11 "Application started!!" $docker logs okaygate-test || fail "no announcements"
until_shows 6 healthy health okaygate-test || fail "not healthy within an interval: $(health okaygate-test)"
start=$(date +%s%N)
$docker stop okaygate-test > /dev/null
elapsed=$((($(date +%s%N) - start) / 1000000))
[ "$($docker inspect --format '{{.State.ExitCode}}' okaygate-test)" = 2 ] || fail "exit code not 2"
[ "$elapsed" -lt 3000 ] || fail "docker stop took $elapsed ms"
echo "stopped in $elapsed ms with exit code 2"

echo "# the marker just copied in, okaygate's next check to come: docker exec's probe says that it passes"
next_check_passes "$docker" "$image" "$marker" || fail "docker exec's probe, with okaygate's next check to come"

echo "# --init: docker-init as PID 1, okaygate below it; the image's health check unchanged"
$docker run -d --name okaygate-init --init --network none "$image" > /dev/null
until_shows 5 "Oops i'm not okay" $docker logs okaygate-init || fail "no wait message (--init)"
sleep 6   # at least one health check
[ "$(health okaygate-init)" = starting ] || fail "while waiting behind docker-init, health is $(health okaygate-init)"
said=$($docker inspect --format '{{range .State.Health.Log}}{{.Output}}{{end}}' okaygate-init)
case $said in
*"(okaygate below pid 1) is waiting: /etc/i_am_okay is a symbolic link to /marker/i_am_okay, which is missing"*) ;;
*) fail "the health log does not say why it waits: $said" ;;
esac
$docker cp "$marker" okaygate-init:/etc/i_am_okay || fail "docker cp (--init)"
until_shows 11 "Application started!!" $docker logs okaygate-init || fail "no announcements (--init)"
until_shows 6 healthy health okaygate-init || fail "not healthy behind docker-init: $(health okaygate-init)"
$docker rm -f -v okaygate-init > /dev/null

echo "# read-only root, the marker in a volume of its own at /marker"
$docker run -d --name okaygate-ro --network none --read-only -v /marker "$image" > /dev/null
until_shows 5 "Oops i'm not okay" $docker logs okaygate-ro || fail "no wait message (read-only)"
# Through the link: docker cp follows it into the volume.
$docker cp "$marker" okaygate-ro:/etc/i_am_okay || fail "docker cp through the link into the volume"
until_shows 11 "Application started!!" $docker logs okaygate-ro || fail "no announcements (read-only)"
$docker rm -f -v okaygate-ro > /dev/null

# A folder whose marker is there from the start: a gate on it passes at once.
mkdir -m 755 "$state/passed" && touch "$state/passed/i_am_okay"
# What `docker exec NAME /okaygate-ready` says, as the image's user 65532,
# with its exit status; that it waits, or has passed, as okaygate PID.
probed() {
    status=0
    $docker exec "$1" /okaygate-ready 2>&1 || status=$?
    echo "status $status"
}
waits() {
    said=$(probed "$1")
    [ "$said" = "okaygate-ready: pid $2 (okaygate of this container) is waiting: /etc/i_am_okay is a symbolic link to /marker/i_am_okay, which is missing
status 1" ] || fail "$1 waits, but the probe says: $said"
}
passes() {
    said=$(probed "$1")
    [ "$said" = "okaygate-ready: pid $2 (okaygate of this container) has passed its gate
status 0" ] || fail "$1 has passed, but the probe says: $said"
}
# A container's first process, as its PID namespace numbers it.
pid_inside() { grep NSpid "/proc/$($docker inspect --format '{{.State.Pid}}' "$1")/status" | tr -s '\t ' '  ' | cut -d' ' -f3; }

echo "# a container in another's PID namespace (--pid container:NAME), whose okaygate, root's and passed,"
echo "# is PID 1: the health check and docker exec answer for this container's own okaygate alone"
$docker run -d --name okaygate-first --network none --user 0 -v "$state/passed:/marker:ro" "$image" > /dev/null
until_shows 5 "Application started!!" $docker logs okaygate-first || fail "the first container's gate did not pass"
$docker run -d --name okaygate-joined --network none --pid container:okaygate-first "$image" > /dev/null
until_shows 5 "Oops i'm not okay" $docker logs okaygate-joined || fail "no wait message (joined)"
waits okaygate-joined "$(pid_inside okaygate-joined)"
sleep 6   # at least one health check
[ "$(health okaygate-joined)" = starting ] || fail "while waiting beside another's okaygate, health is $(health okaygate-joined)"
$docker cp "$marker" okaygate-joined:/etc/i_am_okay || fail "docker cp (joined)"
until_shows 11 "Application started!!" $docker logs okaygate-joined || fail "no announcements (joined)"
until_shows 6 healthy health okaygate-joined || fail "not healthy in another's PID namespace: $(health okaygate-joined)"
passes okaygate-joined "$(pid_inside okaygate-joined)"
$docker rm -f -v okaygate-first okaygate-joined > /dev/null

echo "# --pid=host: PID 1 is the machine's init, every process of the machine below it, other okaygates"
echo "# among them; each container's probe answers for its own okaygate, by the machine's pid"
$docker run -d --name okaygate-host-waits --network none --pid=host "$image" > /dev/null
$docker run -d --name okaygate-host-passed --network none --pid=host -v "$state/passed:/marker:ro" "$image" > /dev/null
until_shows 5 "Oops i'm not okay" $docker logs okaygate-host-waits || fail "no wait message (--pid=host)"
until_shows 5 "Application started!!" $docker logs okaygate-host-passed || fail "no announcements (--pid=host)"
waits okaygate-host-waits "$($docker inspect --format '{{.State.Pid}}' okaygate-host-waits)"
passes okaygate-host-passed "$($docker inspect --format '{{.State.Pid}}' okaygate-host-passed)"
$docker rm -f -v okaygate-host-waits okaygate-host-passed > /dev/null

echo "# Compose's pid: \"service:first\": the same, its gate waiting beside the first service's, passed"
printf '%s\n' services: '  first:' "    image: $image" '    network_mode: none' '    user: "0"' '    volumes:' \
    "      - $state/passed:/marker:ro" '  gate:' "    image: $image" '    network_mode: none' \
    '    pid: "service:first"' > "$state/pid-compose.yaml"
COMPOSE_PROJECT_NAME=okaygatepid docker-compose -f "$state/pid-compose.yaml" up -d > "$state/compose.log" 2>&1 ||
    { cat "$state/compose.log"; fail "docker-compose up"; }
until_shows 5 "Application started!!" $docker logs okaygatepid_first_1 || fail "the first service's gate did not pass"
until_shows 5 "Oops i'm not okay" $docker logs okaygatepid_gate_1 || fail "no wait message (Compose)"
waits okaygatepid_gate_1 "$(pid_inside okaygatepid_gate_1)"
COMPOSE_PROJECT_NAME=okaygatepid docker-compose -f "$state/pid-compose.yaml" down -v > /dev/null 2>&1

echo "# docs/docker.md's Compose block: app waits for the gate to be healthy"
export COMPOSE_PROJECT_NAME=okaygatetest
readme docs/docker.md "docker-compose -f examples/compose/compose.yaml up -d gate" \
    "the gate alone, first|okaygatetest_gate_1|!okaygatetest_app_1
gate up (health: starting), no app yet|okaygatetest_gate_1|(health: starting)|!okaygatetest_app_1
returns once the gate is healthy and app has started, within 15 seconds|okaygatetest_app_1|!ERROR
gate healthy, app up|(healthy)|okaygatetest_app_1"
echo "all passed"
