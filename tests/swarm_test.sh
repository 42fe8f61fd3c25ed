#!/bin/sh
# okaygate as a Docker Swarm service on three nodes (Debian's docker.io), as
# its users run it: docs/swarm.md's blocks as printed (contexts and the image
# on every node, the service created and watched, one task flipped, a new
# version rolled out task by task, the stop, the stack file deployed), and
# beside them, on services of the test's own:
# - rolling updates of both orders whose new task gets no marker: they hold
#   there, the tasks not yet replaced keep running, and once the marker is
#   written they move on to the next task and no further;
# - `scale …=0` and `service rm` end every task at once, waiting or past
#   the gate, and every task that an update or a stop ended is Shutdown
#   with status 2;
# - an update bounded by a start period of its own fails and rolls back;
# - a config at /etc/i_am_okay over a host folder at /marker leaves an empty
#   file in that folder, which passes the next task there at once.
#
#   swarm_test.sh SOURCE_DIR OKAYGATE OKAYGATE_READY VERSION
#
# Three nodes, manager-1, worker-1 and worker-2: each a dockerd in a network
# namespace of the test's own, with its own hostname (a UTS namespace),
# data-root, exec-root, pid file, socket and cgroup parent, and the cgroup
# hierarchies mounted again over the /sys that `ip netns exec` mounts. They
# reach each other through a bridge in another namespace of the test's, on
# addresses that exist only there, with no route out and a resolv.conf that
# names only loopback; nothing is pulled. The page's blocks run with these
# substitutions, and no other: `docker` is Debian's client (first on the
# PATH) and talks to the manager (DOCKER_HOST), in a client configuration
# of the test's own (DOCKER_CONFIG); each node's context reaches its socket
# instead of SSH; `okaygate:next` is the image under a second tag on every
# node. Everything is ended and removed afterwards, also when the test fails
# or runs past its own time limit.
set -eu
source=$1 okaygate=$2 ready=$3 version=$4
if [ -z "${SWARM_TEST_TIMED:-}" ]; then
    # Ended by a clock of its own, in time to clean up (CTest's timeout
    # would kill it outright, leaving the nodes behind).
    SWARM_TEST_TIMED=1 exec timeout -s TERM 270 "$0" "$@"
fi
image=okaygate:$version
state=$(mktemp -d /tmp/okaygate-swarm-XXXXXX)   # a short path, for the sockets
ns=${state##*/}                                  # names of the namespaces and cgroups
nodes="manager-1 worker-1 worker-2"
fail() { echo "FAILED: $*"; exit 1; }
# shellcheck source=tests/engines.sh
. "$(dirname "$0")/engines.sh"
# shellcheck source=tests/readme.sh
. "$(dirname "$0")/readme.sh"

cleanup() {
    set +e
    for pid in ${checker:-}; do kill "$pid" 2> /dev/null && wait "$pid"; done
    # No task started again while the daemons stop.
    manager="unix://$state/manager-1/docker.sock"
    # shellcheck disable=SC2046 # one argument per service
    [ ! -S "$state/manager-1/docker.sock" ] ||
        DOCKER_HOST=$manager $docker service rm $(DOCKER_HOST=$manager $docker service ls -q 2> /dev/null) > /dev/null 2>&1
    stopping=""
    for node in $nodes; do
        [ -d "$state/$node" ] || continue
        (DOCKER_HOST="unix://$state/$node/docker.sock" stop_dockerd "$state/$node") &
        stopping="$stopping $!"
    done
    for pid in $stopping; do wait "$pid"; done
    for node in $nodes; do
        # Whatever a daemon left running in its namespace (a shim) is the test's too.
        for pid in $(ip netns pids "$ns-$node" 2> /dev/null); do kill -9 "$pid" 2> /dev/null; done
        ip netns del "$ns-$node" 2> /dev/null
        for group in /sys/fs/cgroup/*/"$ns-$node"; do
            [ ! -d "$group" ] || find "$group" -depth -type d -exec rmdir {} +
        done
    done
    ip netns del "$ns" 2> /dev/null
    rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# A node: its namespace on the bridge, its daemon started there.
start_node() {
    node=$1 address=$2 dir=$state/$1
    mkdir "$dir"
    ip netns add "$ns-$node"
    ip -n "$ns-$node" link add eth0 type veth peer name "$node" netns "$ns"
    ip -n "$ns" link set "$node" master bridge up
    ip -n "$ns-$node" addr add "$address/24" dev eth0
    ip -n "$ns-$node" link set eth0 up
    ip -n "$ns-$node" link set lo up
    # shellcheck disable=SC2016 # expanded by the node's shell
    DOCKER_SERVICE_PREFER_OFFLINE_IMAGE=1 ip netns exec "$ns-$node" unshare --uts sh -c '
        hostname "$1"
        mount -t tmpfs cgroups /sys/fs/cgroup
        grep "^cgroup" /proc/1/mounts | while read -r _ path type options _; do
            mkdir -p "$path" && mount -t "$type" -o "$options" cgroup "$path"
        done
        mount --bind "$3" /etc/resolv.conf
        exec dockerd --data-root "$2/data" --exec-root "$2/exec" --pidfile "$2/dockerd.pid" -H "unix://$2/docker.sock" \
            --storage-driver vfs --cgroup-parent "$4" \
            --default-ulimit nofile=1024:1024 --default-ulimit nproc=1024:1024' \
        sh "$node" "$dir" "$state/resolv.conf" "$ns-$node" > "$dir/dockerd.log" 2>&1 &
}

echo "# three nodes and a swarm"
start=$(date +%s)
ip netns add "$ns"
ip -n "$ns" link add bridge type bridge
ip -n "$ns" link set bridge up
echo "nameserver 127.0.0.1" > "$state/resolv.conf"
number=1
for node in $nodes; do
    start_node "$node" "192.168.247.$number"
    number=$((number + 1))
done
for node in $nodes; do dockerd_answers "$state/$node" || fail "the daemon of $node"; done
export DOCKER_HOST="unix://$state/manager-1/docker.sock" DOCKER_CONFIG="$state/config"
mkdir "$state/bin"
ln -s "$docker" "$state/bin/docker"
export PATH="$state/bin:$PATH"
# The image, built on the manager from a context of the test's own, while
# the workers join.
"$source/cmake/image-context.sh" "$state/context" "$okaygate" "$ready" \
    "$(git -C "$source" log -1 --format=%ct 2> /dev/null || echo 0)" "$version" "$source"
$docker build -q -t "$image" "$state/context" > "$state/build.log" 2>&1 &
build=$!
$docker swarm init --advertise-addr 192.168.247.1 > /dev/null
token=$($docker swarm join-token -q worker)
number=2
for node in worker-1 worker-2; do
    DOCKER_HOST="unix://$state/$node/docker.sock" $docker swarm join --token "$token" \
        --advertise-addr "192.168.247.$number" 192.168.247.1:2377 > /dev/null
    number=$((number + 1))
done
wait "$build" || { cat "$state/build.log"; fail "docker build"; }
[ "$($docker node ls --format '{{.Hostname}} {{.Status}}' | sort | tr '\n' ' ')" = \
  "manager-1 Ready worker-1 Ready worker-2 Ready " ] || fail "the swarm's nodes: $($docker node ls)"
echo "nodes, swarm and image in $(($(date +%s) - start)) s"

# The block of docs/swarm.md that starts with FIRST_LINE, run from the
# repository with the substitutions above and the EXPECTATIONS (see readme.sh).
readme() {
    readme_block "$source/docs/swarm.md" "$1" | sed -e "s|ssh://root@\$node|unix://$state/\$node/docker.sock|" > "$state/block.sh"
    [ -s "$state/block.sh" ] || fail "no block in docs/swarm.md starts with: $1"
    (cd "$source" && run_block "$state/block.sh" "$2") || fail "the block of docs/swarm.md that starts with: $1"
}
on() { node=$1 && shift && DOCKER_HOST="unix://$state/$node/docker.sock" $docker "$@"; }
# The tasks of SERVICE that should run: "ID NODE NAME.ID STATE" a line.
tasks() {
    $docker service ps --no-trunc --filter desired-state=running --format '{{.ID}} {{.Node}} {{.Name}}.{{.ID}} {{.CurrentState}}' "$1" |
        cut -d' ' -f1-4
}
# The state and exit status of every task of SERVICE that should no longer
# run, once each has ended (a task stopped a moment ago may still be on its
# way there), for at most 5 seconds.
ended() {
    for _ in $(seq 50); do
        states=$(for task in $($docker service ps -q --filter desired-state=shutdown "$1"); do
            $docker inspect --format '{{.Status.State}} {{.Status.ContainerStatus.ExitCode}}' "$task"
        done)
        echo "$states" | grep -qv '^\(shutdown\|failed\|complete\|rejected\) ' || break
        sleep 0.1
    done
    echo "$states"
}
# The stop that COMMAND makes ends every task of SERVICE at once, waiting or
# past the gate: every container gone from every node within 5 seconds,
# half of the stop grace period, each having exited with status 2.
stops_at_once() {
    service=$1
    shift
    containers() { for node in $nodes; do on "$node" ps -q --filter "label=com.docker.swarm.service.name=$service"; done; }
    running=$(containers | wc -l)
    since=$(date +%s.%N) began=$(date +%s%N)
    "$@"
    until [ -z "$(containers)" ]; do
        [ $(($(date +%s%N) - began)) -lt 5000000000 ] || fail "the tasks of $service did not end at once"
        sleep 0.1
    done
    elapsed=$((($(date +%s%N) - began) / 1000000))
    statuses=$(for node in $nodes; do
        on "$node" events --since "$since" --until "$(date +%s.%N)" --filter type=container --filter event=die \
            --filter "label=com.docker.swarm.service.name=$service" --format 'status {{.Actor.Attributes.exitCode}}'
    done | sort | uniq -c | tr -s ' ')
    [ "$statuses" = " $running status 2" ] || fail "the $running tasks of $service ended with: $statuses"
    echo "the tasks of $service ($running) ended in $elapsed ms, each with status 2"
}
marker=$state/i_am_okay
touch "$marker"
okay() { on "$1" cp "$marker" "$2:/marker/i_am_okay"; }

echo "# docs/swarm.md: a context per node, the image on every node"
readme "for node in \$(docker node ls --format '{{.Hostname}}'); do docker context create" \
    "Loaded image: okaygate:1.0.0|Loaded image: $image"
for node in $nodes; do on "$node" tag "$image" okaygate:next; done

echo "# beside it: services whose tasks pass through a config, and the trap"
echo okay | $docker config create okaygate-okay - > /dev/null
for order in stop-first start-first; do
    $docker service create --detach --name "hold-$order" --replicas 2 --no-resolve-image --update-order "$order" \
        --read-only --mount 'type=volume,src={{.Task.Name}},dst=/marker' \
        --config source=okaygate-okay,target=/marker/i_am_okay "$image" > /dev/null
done
$docker service create --detach --name bounded --no-resolve-image --read-only \
    --mount 'type=volume,src={{.Task.Name}},dst=/marker' --config source=okaygate-okay,target=/marker/i_am_okay \
    "$image" > /dev/null
mkdir "$state/trap"
$docker service create --detach --name trap --no-resolve-image --constraint node.hostname==worker-2 \
    --mount "type=bind,src=$state/trap,dst=/marker" --config source=okaygate-okay,target=/etc/i_am_okay \
    "$image" > /dev/null

echo "# docs/swarm.md: the service created and watched"
readme "docker service create --detach --name okaygate" \
    "every task Starting|okaygate.1 |okaygate.2 |okaygate.3 |Starting|!Running|!Assigned|!Preparing|!Ready|!Pending
REPLICAS 0/3|okaygate |0/3"

echo "# docs/swarm.md: one task flipped, that task alone, within okaygate's interval and the health check's"
first=$($docker service ps --no-trunc --filter desired-state=running --format '{{.Name}}.{{.ID}}' okaygate | head -n 1)
began=$(date +%s)
readme "task=\$(docker service ps --no-trunc" \
    "that task Running, the others Starting|Running|Starting
REPLICAS 1/3|okaygate |1/3"
elapsed=$(($(date +%s) - began))
[ "$elapsed" -le 18 ] || fail "the flipped task took $elapsed s to run"
[ "$(tasks okaygate | grep -c " $first Running")" = 1 ] || fail "the flipped task $first is not Running: $(tasks okaygate)"
[ "$(tasks okaygate | grep -c ' Starting$')" = 2 ] || fail "not the others Starting: $(tasks okaygate)"
echo "$first runs, $elapsed s after the block began; the others wait"

for service in hold-stop-first hold-start-first bounded trap; do
    until_shows 20 " Running" tasks "$service" || fail "$service did not pass through its config: $(tasks "$service")"
done
# Their updates, each new task without the marker: two held at it, one
# bounded by a start period of 15 seconds and rolled back.
for order in stop-first start-first; do
    tasks "hold-$order" | cut -d' ' -f1 > "$state/old-$order"
    $docker service update --detach --config-rm okaygate-okay "hold-$order" > /dev/null
done
$docker service update --detach --config-rm okaygate-okay --health-interval 5s --health-start-period 15s \
    --update-failure-action rollback bounded > /dev/null
stops_at_once trap $docker service rm trap
# A later task with the same host folder, and no config: it should wait.
$docker service create --detach --name trap-later --no-resolve-image --constraint node.hostname==worker-2 \
    --mount "type=bind,src=$state/trap,dst=/marker" "$image" > /dev/null

# The held updates, watched while the page's update runs: for 20 seconds
# (more than okaygate's interval and the health check's together) exactly
# one new task, Starting, beside the old ones still Running (both with
# start-first, the one left with stop-first); then its marker, and within 18
# seconds it runs, its predecessor is Shutdown with status 2, the next new
# task starts and waits; then a stop ends them all at once.
holds() {
    order=$1 service=hold-$1 old_running=1
    [ "$order" = stop-first ] || old_running=2
    began=$(date +%s)
    while [ $(($(date +%s) - began)) -lt 20 ]; do
        now=$(tasks "$service")
        new=$(echo "$now" | grep -v -F -f "$state/old-$order" || true)
        if [ -n "$new" ]; then
            [ "$(echo "$new" | wc -l)" = 1 ] || fail "$order: more than one new task while the first waits: $now"
            case $new in *" Running") fail "$order: a new task runs without its marker: $now" ;; esac
            [ "$(echo "$now" | grep -F -f "$state/old-$order" | grep -c ' Running$')" = "$old_running" ] ||
                fail "$order: not $old_running old tasks running while the new one waits: $now"
        fi
        sleep 1
    done
    [ "$($docker service inspect --format '{{.UpdateStatus.State}}' "$service")" = updating ] ||
        fail "$order: the update does not wait: $($docker service inspect --format '{{json .UpdateStatus}}' "$service")"
    case $new in *" Starting") ;; *) fail "$order: the new task is not Starting: $now" ;; esac
    # shellcheck disable=SC2086 # its words: id, node, name, state
    set -- $new
    echo "$order: the update waits at $3 on $2"
    okay "$2" "$3"
    until_shows 18 "$3 Running" tasks "$service" || fail "$order: not Running within 18 seconds: $(tasks "$service")"
    until [ "$(tasks "$service" | grep -v -F -f "$state/old-$order" | grep -c ' Starting$')" = 1 ]; do
        [ $(($(date +%s) - began)) -lt 60 ] || fail "$order: no next task: $(tasks "$service")"
        sleep 0.5
    done
    sleep 6   # more than a health check's interval: the update does not move on past the next task
    [ "$(tasks "$service" | grep -c -v -F -f "$state/old-$order")" = 2 ] ||
        fail "$order: the update went past the next task: $(tasks "$service")"
    replaced=1   # start-first stops an old task once its successor runs
    [ "$order" = start-first ] || replaced=2
    [ "$(ended "$service" | sort | uniq -c | tr -s ' ')" = " $replaced shutdown 2" ] ||
        fail "$order: the replaced tasks: $(ended "$service")"
    echo "$order: moved on to the next task once it ran; the replaced tasks are Shutdown with status 2"
    if [ "$order" = stop-first ]; then
        stops_at_once "$service" $docker service scale --detach "$service=0"
    else
        stops_at_once "$service" $docker service rm "$service"
    fi
}
checker=""
for order in stop-first start-first; do
    (trap - EXIT INT TERM HUP && holds "$order" > "$state/$order.log" 2>&1) &
    checker="$checker $!"
done

echo "# docs/swarm.md: a new version rolled out, each new task flipped as it starts"
readme "docker service update --detach --no-resolve-image --image okaygate:next okaygate" \
    "REPLICAS 3/3, okaygate:next|okaygate |3/3|okaygate:next
the old tasks Shutdown, none Failed|Shutdown|!Failed"
[ "$(ended okaygate | sort | uniq -c | tr -s ' ')" = " 3 shutdown 2" ] || fail "the replaced tasks: $(ended okaygate)"

echo "# docs/swarm.md: the stop"
stops_at_once okaygate readme "docker service rm okaygate" ""

echo "# the update bounded by a start period of its own: failed at it, rolled back, passed again"
until_shows 30 rollback_completed $docker service inspect --format '{{.UpdateStatus.State}}' bounded ||
    fail "no rollback: $($docker service inspect --format '{{json .UpdateStatus}}' bounded)"
$docker service ps --no-trunc --format '{{.CurrentState}} {{.Error}}' bounded | grep -q '^Failed .*non-zero exit (2)' ||
    fail "no failed task: $($docker service ps bounded)"
until_shows 20 " Running" tasks bounded || fail "the rolled-back task does not pass: $(tasks bounded)"

echo "# the trap: a config at /etc/i_am_okay leaves an empty i_am_okay in the host folder at /marker,"
echo "# which passes the next task there that has no config"
{ [ -f "$state/trap/i_am_okay" ] && [ ! -s "$state/trap/i_am_okay" ]; } || fail "no empty file in the host folder"
until_shows 20 " Running" tasks trap-later || fail "the later task waits: $(tasks trap-later)"

echo "# docs/swarm.md: the stack"
readme "docker stack deploy --resolve-image never" \
    "three tasks Starting, one on each node|okaygate_gate.1 |okaygate_gate.2 |okaygate_gate.3 |manager-1 Starting|worker-1 Starting|worker-2 Starting"

echo "# the held updates"
for pid in $checker; do
    wait "$pid" || status=$?
done
checker=""
cat "$state/stop-first.log" "$state/start-first.log"
[ -z "${status:-}" ] || fail "a held update"
echo "all passed in $(($(date +%s) - start)) s"
