#!/bin/sh
# okaygate as a systemd service (examples/systemd, Type=notify), in a
# booted systemd-nspawn container whose /usr is this machine's, read-only:
# the dependent unit, ordered After= okaygate, starts only after the gate
# has passed, also after signals that okaygate ignores were sent to every
# process of the unit; `systemctl status` shows what it waits for; `systemctl stop`
# ends okaygate at once, and while the gate waits leaves it inactive, not
# failed. Then the block of docs/systemd.md for trying the pair by hand, run as
# printed (its units those of the scenario, the executables' path aside).
#
#   systemd_test.sh SOURCE_DIR OKAYGATE OKAYGATE_READY
#
# Inside, a driver unit plays the scenario, writes what it saw to /result
# and powers the container off. The root is removed afterwards.
set -eu
source=$1
root=$(mktemp -d /var/tmp/okaygate-systemd-XXXXXX)
trap 'rm -rf "$root"' EXIT
chmod 755 "$root"   # its root directory, as any machine's
fail() {
    echo "FAILED: $*"
    [ -f "$root/result" ] && cat "$root/result"
    [ -f "$root/journal" ] && cat "$root/journal"
    exit 1
}

mkdir -p "$root/usr" "$root/etc/systemd/system/multi-user.target.wants" "$root/opt/okaygate/examples/systemd" \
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
    cp "$root/etc/systemd/system/$unit" "$root/opt/okaygate/examples/systemd/"
done
# The block of docs/systemd.md, read here (the container's root has no awk), run
# there from /opt/okaygate, where its examples are.
# shellcheck source=tests/readme.sh
. "$(dirname "$0")/readme.sh"
readme_block "$source/docs/systemd.md" "cp examples/systemd/okaygate.service" > "$root/opt/okaygate/block.sh"
[ -s "$root/opt/okaygate/block.sh" ] || fail "no systemd block in docs/systemd.md"
cp "$(dirname "$0")/readme.sh" "$root/opt/okaygate/"

cat > "$root/opt/okaygate/drive.sh" << 'EOF'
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
# The block of docs/systemd.md, from a gate stopped and no marker.
systemctl stop okaygate-dependent.service okaygate.service
rm /etc/i_am_okay
cd /opt/okaygate && . ./readme.sh
run_block block.sh "activating, inactive|1|activating|inactive
active, active|1|active|!activating|!inactive|!failed" > /readme.log 2>&1
echo "the documented block: $? $(systemctl is-active okaygate.service)"
echo "done"
journalctl --no-pager -o short-monotonic -u okaygate.service > /journal 2>&1
kill -38 1   # SIGRTMIN+4: power off
EOF
chmod 755 "$root/opt/okaygate/drive.sh"
cat > "$root/etc/systemd/system/okaygate-drive.service" << 'EOF'
[Unit]
Description=the okaygate scenario
[Service]
Type=oneshot
ExecStart=/opt/okaygate/drive.sh
[Install]
WantedBy=multi-user.target
EOF
ln -s ../okaygate-drive.service "$root/etc/systemd/system/multi-user.target.wants/okaygate-drive.service"

# The unified cgroup hierarchy, as on any current systemd machine: on this
# machine's hybrid one, systemd in the container misses that a unit's
# cgroup has emptied, and a stop waits out its timeout.
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 timeout "${NSPAWN_TIMEOUT:-180}" systemd-nspawn -q -b -D "$root" --bind-ro=/usr --register=no --keep-unit --link-journal=no \
    --machine="okaygate-test-$$" > "$root.log" 2>&1 < /dev/null || true
[ -f "$root/result" ] || { grep -iE "okaygate|fail|drive" "$root.log" | tail -n 30; rm -f "$root.log"; fail "the container wrote no result"; }
rm -f "$root.log"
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
grep -qx "the documented block: 0 inactive" "$root/result" || { cat "$root/readme.log"; fail "the systemd block of docs/systemd.md"; }
echo "all passed"
