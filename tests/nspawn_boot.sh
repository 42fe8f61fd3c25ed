# shellcheck shell=sh
# Boots a root file system with systemd, as systemd-nspawn -b boots a
# machine, until a driver script of the test's own has run in it: sourced
# by the tests that run okaygate as a systemd service.
#
#   boot_driven ROOT DRIVER [NSPAWN_OPTION...]
#       DRIVER, a script, runs in the booted root as /okaygate-drive.sh, a
#       oneshot unit wanted by multi-user.target. It writes what it saw to
#       /result and powers the machine off (`kill -38 1`, SIGRTMIN+4).
#       Fails, with what systemd said of it, when there is no /result.
#       NSPAWN_TIMEOUT (180 s) bounds the boot.

boot_driven() {
    boot_root=$1 boot_driver=$2
    shift 2
    cp "$boot_driver" "$boot_root/okaygate-drive.sh"
    chmod 755 "$boot_root/okaygate-drive.sh"
    mkdir -p "$boot_root/etc/systemd/system/multi-user.target.wants"
    cat > "$boot_root/etc/systemd/system/okaygate-drive.service" << 'EOF_DRIVE'
[Unit]
Description=the okaygate scenario
[Service]
Type=oneshot
ExecStart=/okaygate-drive.sh
[Install]
WantedBy=multi-user.target
EOF_DRIVE
    ln -sf ../okaygate-drive.service "$boot_root/etc/systemd/system/multi-user.target.wants/okaygate-drive.service"
    # The unified cgroup hierarchy, as on any current systemd machine: on
    # this machine's hybrid one, systemd in the container misses that a
    # unit's cgroup has emptied, and a stop waits out its timeout.
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 timeout "${NSPAWN_TIMEOUT:-180}" systemd-nspawn -q -b -D "$boot_root" \
        --register=no --keep-unit --link-journal=no --machine="okaygate-test-$$" "$@" > "$boot_root.log" 2>&1 < /dev/null || true
    if [ ! -f "$boot_root/result" ]; then
        grep -iE "okaygate|fail|drive" "$boot_root.log" | tail -n 30
        rm -f "$boot_root.log"
        echo "the container wrote no result"
        return 1
    fi
    rm -f "$boot_root.log"
}
