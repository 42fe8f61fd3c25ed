#!/bin/sh
# Passes when docs/systemd.md serves whoever has the package alone: a
# stock Debian 12 (a copy of the shared root) with systemd, and okaygate
# installed from the release's apt repository served on 127.0.0.1, nothing
# else of the project's, booted with systemd-nspawn, runs the page's block
# as printed. The package's okaygate.service, from /usr/lib/systemd/system,
# holds back the dependent example from /usr/share/doc/okaygate/examples
# until the marker is there, and `systemctl stop` leaves it inactive. Then
# docs/probe.md's block for a supervisor waits for the gate of that
# service, started again, until a marker made seconds later.
#
#   systemd_package_test.sh SOURCE_DIR VERSION HANDOFF_DIR DEBIAN_ROOT
#
# The release and its key are those that the release test left, served as
# tests/served_release.sh serves them, and trusted as docs/installing.md's
# apt block trusts them. Inside, a driver unit runs the block and writes
# what it saw to /result.
set -eu
source=$(cd "$1" && pwd) version=$2 handoff=$3 shared_root=$4
work=$(mktemp -d /tmp/okaygate-systemd-package-XXXXXX)
root=$(mktemp -d /var/tmp/okaygate-systemd-package-XXXXXX)
rmdir "$root"
# shellcheck source=tests/served_release.sh
. "$source/tests/served_release.sh"
# shellcheck source=tests/nspawn_boot.sh
. "$source/tests/nspawn_boot.sh"
cleanup() {
    stop_server
    "$source/tests/debian_root.sh" remove "$root"
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*"
    for file in result block.log journal; do
        if [ -f "$root/$file" ]; then cat "$root/$file"; fi
    done
    exit 1
}
serve_release "$source" "$handoff" "$work"

"$source/tests/debian_root.sh" copy "$shared_root" "$root"
install -D -m 0644 "$served/release/okaygate-release-key.asc" "$root/etc/apt/keyrings/okaygate.asc"
cp "$served/release/apt/okaygate.sources" "$root/etc/apt/sources.list.d/okaygate.sources"
chroot "$root" /bin/sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends systemd okaygate" > "$work/apt.log" 2>&1 ||
    { tail -n 30 "$work/apt.log"; fail "systemd and okaygate did not install"; }
installed=$(chroot "$root" dpkg-query -W -f "\${Version}" okaygate)
[ "$installed" = "$version" ] || fail "apt installed okaygate $installed, not $version"
# The machine as booted: its own /proc and /dev, not those of the chroot.
umount "$root/proc" "$root/dev"

# shellcheck source=tests/readme.sh
. "$source/tests/readme.sh"
readme_block "$source/docs/systemd.md" "cp /usr/share/doc/okaygate/examples/okaygate-dependent.service" > "$root/root/block.sh"
[ -s "$root/root/block.sh" ] || fail "no block of docs/systemd.md that copies the package's dependent example"
# shellcheck disable=SC2016 # the block's first line, as printed
readme_block "$source/docs/probe.md" 'okaygate-ready --pid "$(systemctl show -p MainPID' > "$root/root/probe-block.sh"
[ -s "$root/root/probe-block.sh" ] || fail "no block for a supervisor in docs/probe.md"
cp "$source/tests/readme.sh" "$root/root/readme.sh"
cat > "$work/drive.sh" << 'EOF'
#!/bin/sh
exec > /result 2>&1
cd /root && . ./readme.sh
run_block block.sh "activating, inactive|activating|inactive
active, active|active|!activating|!inactive|!failed" > /block.log 2>&1
echo "the block: $? $(systemctl is-active okaygate.service)"
# docs/probe.md's block for a supervisor, started while the gate waits,
# the marker made 3 seconds later.
rm /etc/i_am_okay
systemctl start --no-block okaygate.service
sleep 2
(sleep 3; touch /etc/i_am_okay; chmod 644 /etc/i_am_okay) &
started=$(date +%s)
run_block probe-block.sh "" > /probe.log 2>&1
echo "the probe's block: $? after $(($(date +%s) - started)) s"
wait
systemctl stop okaygate.service
# (Debian 12's systemd names /lib/systemd/system, the same folder as
# /usr/lib/systemd/system.)
for unit in okaygate.service okaygate-dependent.service; do
    echo "$unit: $(readlink -f "$(systemctl show -p FragmentPath --value "$unit")")"
done
echo "okaygate: $(dpkg -S /usr/bin/okaygate)"
journalctl --no-pager -o short-monotonic -u okaygate.service > /journal 2>&1
kill -38 1   # SIGRTMIN+4: power off
EOF
boot_driven "$root" "$work/drive.sh" || fail "the container did not run the block"
cat "$root/block.log" "$root/result"
grep -qx "the block: 0 inactive" "$root/result" || fail "the block of docs/systemd.md"
grep -qx "okaygate.service: /usr/lib/systemd/system/okaygate.service" "$root/result" || fail "the service is not the package's"
grep -qx "okaygate-dependent.service: /etc/systemd/system/okaygate-dependent.service" "$root/result" ||
    fail "the dependent is not the copied example"
grep -qx "okaygate: okaygate: /usr/bin/okaygate" "$root/result" || fail "okaygate is not the package's"
waited=$(sed -n 's/^the probe.s block: 0 after \([0-9]*\) s$/\1/p' "$root/result")
{ [ "${waited:-0}" -ge 3 ] && [ "$waited" -le 15 ]; } ||
    { cat "$root/probe.log"; fail "docs/probe.md's block for a supervisor did not wait for the gate"; }
echo "the block of docs/systemd.md ran with the package alone"
