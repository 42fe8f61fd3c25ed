#!/bin/sh
# Passes when the multi-architecture image, copied to a registry with every
# platform in Docker's manifest format and signed (skopeo copy --all
# --format v2s2 --sign-by, its signatures in a lookaside folder) by the
# registry block of docs/registries.md as printed, is accepted by
# examples/registry/policy.json, pulled by digest with podman under it, and
# run as PID 1: it gates, its health check says so, and it stops with exit
# status 2; when the same policy rejects an unsigned image and one signed by
# another key; and when Docker, pulling the same image, keeps its health
# check: "starting" while the gate waits, "healthy" once it has passed. The
# registry is Debian's docker-registry on 127.0.0.1 with its own
# configuration and storage; it, the keys, the GPG agent, the Docker daemon
# and podman's state are the test's own and ended or removed afterwards.
#
#   registry_test.sh SOURCE_DIR DIST_DIR VERSION
#
# The image is built for every platform from DIST_DIR's executables, as the
# image target builds it, in a store of the test's own.
set -eu
source=$1 dist=$2 version=$3
work=$(mktemp -d /tmp/okaygate-registry-XXXXXX)   # a short path, for the sockets
export GNUPGHOME="$work/gnupg" HOME="$work/home"
registry_pid=""
podman="podman --root $work/root --runroot $work/run --storage-driver vfs --runtime runc --cgroup-manager cgroupfs --events-backend file"
# shellcheck source=tests/engines.sh
. "$(dirname "$0")/engines.sh"
# shellcheck source=tests/readme.sh
. "$(dirname "$0")/readme.sh"
mkdir "$work/docker"
cleanup() {
    stop_dockerd "$work/docker"
    $podman rm -a -f -t 0 > /dev/null 2>&1 || true
    $podman rmi -a -f > /dev/null 2>&1 || true
    # The registry that the documented block started: by the pid it wrote,
    # only a number above 0.
    [ -n "$registry_pid" ] || registry_pid=$(cat "$work/var/registry.pid" 2> /dev/null || true)
    case $registry_pid in
    '' | *[!0-9]* | 0*) ;;
    *)
        kill "$registry_pid" 2> /dev/null || true
        for _ in $(seq 50); do kill -0 "$registry_pid" 2> /dev/null || break; sleep 0.1; done
        ;;
    esac
    gpgconf --kill all 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

mkdir "$work/dist"
cp "$dist"/okaygate-linux-* "$dist"/okaygate-ready-linux-* "$work/dist/"
platforms=$(cd "$dist" && for file in okaygate-linux-*; do echo "${file#okaygate-linux-}"; done)
# shellcheck disable=SC2086 # one argument per platform
PODMAN="$podman" "$source/cmake/image.sh" okaygate "$version" "$source" "$work/dist" $platforms > /dev/null ||
    fail "the image"
# One image a platform, and armv5's two (linux/arm/v5 and linux/arm/v6).
images=$(($(echo "$platforms" | wc -w) + 1))
archive=$work/dist/okaygate-$version.oci.tar

# Two throwaway keys: the release's, and another.
mkdir -m 700 "$GNUPGHOME"
for who in release other; do
    gpg --batch --quiet --passphrase '' --quick-generate-key "okaygate $who <$who@example.org>" ed25519 sign never 2> /dev/null
done
fingerprint() { gpg --batch --with-colons --list-secret-keys "$1@example.org" | awk -F: '$1 == "fpr" { print $10; exit }'; }
release_key=$(fingerprint release) other_key=$(fingerprint other)

# The registry block of docs/registries.md, run as printed with the substitutions that
# it names: this test's folders for /var/lib/okaygate, /etc/okaygate and
# the registries.d folder (the user's own, under this test's HOME), also in
# the examples it copies; a free port of the loopback for 5000; the
# throwaway release key; this test's archive and podman store.
port=""
for candidate in $(seq 15000 15050); do
    curl -s -o /dev/null "http://127.0.0.1:$candidate/" 2> /dev/null || { port=$candidate; break; }
done
[ -n "$port" ] || fail "no free port"
registry=127.0.0.1:$port
registries_d=$HOME/.config/containers/registries.d
substitute() {
    sed -e "s|/var/lib/okaygate|$work/var|g" -e "s|/etc/okaygate|$work/etc|g" \
        -e "s|/etc/containers/registries.d|$registries_d|g" -e "s|127\.0\.0\.1:5000|$registry|g" \
        -e "s|FINGERPRINT|$release_key|g" -e "s|build/release/okaygate-1\.0\.0\.oci\.tar:1\.0\.0|$archive:$version|g" \
        -e "s|examples/registry/|$work/examples/|g" -e "s|^podman |$podman |" "$@"
}
mkdir "$work/examples"
for example in registries.d.yaml policy.json; do substitute "$source/examples/registry/$example" > "$work/examples/$example"; done
block=$(readme_block "$source/docs/registries.md" "# A registry of your own")
[ -n "$block" ] || fail "no registry block in docs/registries.md"
echo "$block" | substitute > "$work/block.sh"
echo "# the registry block of docs/registries.md"
sh -eu "$work/block.sh" > "$work/block.log" 2>&1 || { cat "$work/block.log"; fail "the registry block of docs/registries.md"; }
registry_pid=$(cat "$work/var/registry.pid")
case $registry_pid in '' | *[!0-9]* | 0*) fail "the registry's pid: $registry_pid" ;; esac
$podman image exists "$registry/okaygate:$version" || fail "the block's pull left no image"

echo "# push: unsigned; signed by another key"
skopeo copy -q --all --dest-tls-verify=false "oci-archive:$archive:$version" "docker://$registry/okaygate-unsigned:$version" ||
    fail "unsigned push"
skopeo copy -q --all --dest-tls-verify=false --sign-by "$other_key" \
    "oci-archive:$archive:$version" "docker://$registry/okaygate-other:$version" || fail "push signed by another key"
held=$(skopeo inspect --raw --tls-verify=false "docker://$registry/okaygate:$version" | jq -r '.manifests | length')
[ "$held" -eq "$images" ] || fail "the registry holds $held images, not $images"
find "$work/var/signatures" -name "signature-*" | grep -q . || fail "no signature in the lookaside folder"

echo "# the policy: other repositories of the registry may only be signed by the release key"
sed -i "s|\"$registry/okaygate\"|\"$registry\"|" "$work/etc/policy.json"
digest=$(skopeo inspect --tls-verify=false --format '{{.Digest}}' "docker://$registry/okaygate:$version")
$podman pull -q --tls-verify=false --signature-policy "$work/etc/policy.json" "$registry/okaygate@$digest" > /dev/null ||
    fail "the signed image was refused"
for refused in okaygate-unsigned okaygate-other; do
    if $podman pull -q --tls-verify=false --signature-policy "$work/etc/policy.json" "$registry/$refused:$version" > "$work/refused.log" 2>&1; then
        fail "$refused was accepted"
    fi
    echo "$refused refused: $(tail -n 1 "$work/refused.log")"
    # As docs/registries.md explains them: no signature; or GPG's "no public key"
    # (error 9) with the signer's fingerprint.
    case $refused in
    okaygate-unsigned) expected="A signature was required, but no signature exists" ;;
    *) expected="Invalid GPG signature: gpgme.Signature{Summary:128, Fingerprint:\"$other_key\", Status:gpgme.Error{err:0x9}" ;;
    esac
    grep -qF -- "$expected" "$work/refused.log" || fail "$refused is not refused as docs/registries.md says: $expected"
done

health_check='{"Test":["CMD","/okaygate-ready"],"Interval":5000000000,"Timeout":3000000000,"StartPeriod":31536000000000000,"Retries":1}'

echo "# the pulled image as PID 1: gate, its health check, stop"
held=$($podman image inspect "$registry/okaygate@$digest" | jq -c '.[0].Healthcheck | {Test, Interval, Timeout, StartPeriod, Retries}')
[ "$held" = "$health_check" ] || fail "podman's pull has no health check: $held"
# podman 4.3 starts health checks through systemd only: asked by hand here.
$podman run -d --name gate --network none --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 \
    "$registry/okaygate@$digest" > /dev/null 2> "$work/run.log" || { cat "$work/run.log"; fail "run"; }
# shellcheck disable=SC2086 # $podman: the command and its options
until_shows 5 "Oops i'm not okay" $podman logs gate || fail "no wait message"
if $podman healthcheck run gate > /dev/null 2>&1; then fail "healthy while the gate waits"; fi
touch "$work/i_am_okay"
$podman cp "$work/i_am_okay" gate:/etc/i_am_okay || fail "podman cp"
# shellcheck disable=SC2086 # $podman: the command and its options
until_shows 12 "Application started!!" $podman logs gate || fail "no announcements"
$podman healthcheck run gate > /dev/null 2>&1 || fail "not healthy once the gate has passed"
$podman stop -t 10 gate > /dev/null 2>&1
[ "$($podman inspect --format '{{.State.ExitCode}}' gate)" = 2 ] || fail "exit code not 2"

echo "# Docker's pull of the same image: its health check, starting, then healthy"
start_dockerd "$work/docker" || exit 1
$docker pull -q "$registry/okaygate:$version" > /dev/null || fail "docker pull"
held=$($docker image inspect --format '{{json .Config.Healthcheck}}' "$registry/okaygate:$version")
[ "$held" = "$health_check" ] || fail "Docker's pull has no health check: $held"
health() { $docker inspect --format '{{.State.Health.Status}}' gate; }
$docker run -d --name gate --network none "$registry/okaygate:$version" > /dev/null || fail "docker run"
until_shows 5 "Oops i'm not okay" $docker logs gate || fail "no wait message (Docker)"
sleep 6   # at least one health check
[ "$(health)" = starting ] || fail "while waiting, health is $(health)"
$docker cp "$work/i_am_okay" gate:/etc/i_am_okay || fail "docker cp"
until_shows 12 "Application started!!" $docker logs gate || fail "no announcements (Docker)"
until_shows 6 healthy health || fail "not healthy within an interval: $(health)"
echo "signed push, policy, pull by digest and the health check in podman and Docker: all passed"
