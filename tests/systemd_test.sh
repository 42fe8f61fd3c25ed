#!/bin/sh
# okaygate as a systemd service (examples/systemd, Type=notify), in a
# booted systemd-nspawn container whose /usr is this machine's, read-only:
# the dependent unit, ordered After= okaygate, starts only after the gate
# has passed, also after signals that okaygate ignores were sent to every
# process of the unit; `systemctl status` shows what it waits for; `systemctl stop`
# ends okaygate at once, and while the gate waits leaves it inactive, not
# failed. (The block of docs/systemd.md, which takes the units that the
# package installs, runs in systemd_package_test.sh.)
#
#   systemd_test.sh SOURCE_DIR OKAYGATE OKAYGATE_READY
#
# Inside, a driver unit plays the scenario, writes what it saw to /result
# and powers the container off. The root is removed afterwards.
set -eu
source=$1
# shellcheck source=tests/nspawn_boot.sh
. "$(dirname "$0")/nspawn_boot.sh"
root=$(mktemp -d /var/tmp/okaygate-systemd-XXXXXX)
trap 'rm -rf "$root" "$root.drive"' EXIT
chmod 755 "$root"   # its root directory, as any machine's
fail() {
    echo "FAILED: $*"
    [ -f "$root/result" ] && cat "$root/result"
    [ -f "$root/journal" ] && cat "$root/journal"
    exit 1
}

mkdir -p "$root/usr" "$root/etc/systemd/system" "$root/opt/okaygate" \
    "$root/var" "$root/tmp" "$root/root" "$root/run"
for dir in bin sbin lib lib64; do ln -s "usr/$dir" "$root/$dir"; done
cp /usr/lib/os-release "$root/etc/os-release"
echo "root:x:0:0:root:/root:/bin/sh" > "$root/etc/passwd"
echo "root:x:0:" > "$root/etc/group"
: > "$root/etc/machine-id"
cp "$2" "$root/opt/okaygate/okaygate"
cp "$3" "$root/opt/okaygate/okaygate-ready"
for unit in okaygate.service okaygate-dependent.service; do
    sed 's|/usr/bin/okaygate|/opt/okaygate/okaygate|g' "$source/examples/systemd/$unit" > "$root/etc/systemd/system/$unit"
done

cat > "$root.drive" << 'EOF'
#!/bin/sh
exec > /result 2>&1
state() { systemctl is-active "$1"; }
entered() { systemctl show -p ActiveEnterTimestampMonotonic --value "$1"; }
# Stopped while the gate waits: inactive, not failed.
systemctl start --no-block okaygate.service
sleep 2
systemctl stop okaygate.service
echo "stopped while waiting: $(state okaygate.service) $(systemctl show -p Result --value okaygate.service)"
systemctl start --no-block okaygate-dependent.service
sleep 4
echo "status while waiting: $(systemctl show -p StatusText --value okaygate.service)"
echo "gate while waiting: $(state okaygate.service)"
[ "$(state okaygate.service)" = activating ] || systemctl status --no-pager -n 20 okaygate.service
echo "dependent while waiting: $(state okaygate-dependent.service)"
# Signals that okaygate ignores, sent to every process of the unit: none of
# them ends one (the unit still becomes active once the gate passes).
for signal in SIGUSR1 SIGUSR2 SIGALRM SIGPROF SIGIO SIGPWR SIGRTMIN+1 SIGRTMAX; do
    systemctl kill -s "$signal" okaygate.service
done
sleep 0.5
echo "processes after the signals: $(grep -c . /sys/fs/cgroup/system.slice/okaygate.service/cgroup.procs)"
touch /etc/i_am_okay
chmod 644 /etc/i_am_okay
marked=$(($(cut -d. -f1 /proc/uptime) * 1000000))
i=0
while [ "$(state okaygate-dependent.service)" != active ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
echo "gate after the marker: $(state okaygate.service)"
echo "dependent after the marker: $(state okaygate-dependent.service)"
gate=$(entered okaygate.service)
dependent=$(entered okaygate-dependent.service)
[ "$gate" -gt 0 ] && [ "$dependent" -ge "$gate" ] && echo "order: the dependent after the gate"
echo "gate passed within: $(((gate - marked) / 1000000)) s of the marker"
start=$(date +%s%N)
systemctl stop okaygate.service
echo "stop took: $((($(date +%s%N) - start) / 1000000)) ms"
echo "gate result: $(systemctl show -p Result --value okaygate.service)"
echo "done"
journalctl --no-pager -o short-monotonic -u okaygate.service > /journal 2>&1
kill -38 1   # SIGRTMIN+4: power off
EOF
boot_driven "$root" "$root.drive" --bind-ro=/usr || fail "the container did not run the scenario"
rm -f "$root.drive"
cat "$root/result"
grep -qx "done" "$root/result" || fail "the scenario did not finish"
grep -qx "stopped while waiting: inactive success" "$root/result" || fail "a stop while the gate waits left okaygate failed"
grep -qx "status while waiting: okaygate waits: /etc/i_am_okay is missing" "$root/result" ||
    fail "systemctl status does not say what okaygate waits for"
grep -qx "gate while waiting: activating" "$root/result" || fail "okaygate not activating while it waits"
grep -qx "dependent while waiting: inactive" "$root/result" || fail "the dependent started before the gate"
grep -qx "processes after the signals: 2" "$root/result" || fail "signals that okaygate ignores ended a process of the unit"
grep -qx "dependent after the marker: active" "$root/result" || fail "the dependent never started"
grep -qx "order: the dependent after the gate" "$root/result" || fail "the dependent started before okaygate was started"
grep -qx "gate result: success" "$root/result" || fail "okaygate's stop was not clean"
within=$(sed -n 's/^gate passed within: \(-*[0-9]*\) s of the marker$/\1/p' "$root/result")
{ [ "${within:--1}" -ge 0 ] && [ "$within" -le 11 ]; } || fail "the gate passed ${within} s after the marker"
took=$(sed -n 's/^stop took: \([0-9]*\) ms$/\1/p' "$root/result")
[ "${took:-99999}" -lt 2000 ] || fail "systemctl stop took ${took} ms"
echo "all passed"
