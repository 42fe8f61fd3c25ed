#!/bin/sh
# Passes when the packages target makes this machine's Debian package and
# RPM alone, and with OKAYGATE_TARGET_PLATFORMS those named; and when the
# packages of amd64 and arm64 hold exactly the files they should, pass
# lintian with no error and no warning, install into a throwaway root with
# dpkg, and the installed executable runs there (the arm64 one under
# qemu-user).
#
#   deb_test.sh SOURCE_DIR BUILD_DIR VERSION
set -eu
source=$1 main_build=$2 version=$3
work=$(mktemp -d)
gate=""
cleanup() {
    if [ -n "$gate" ]; then kill -KILL "$gate" 2> /dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# This machine's package alone, from the test build itself.
rm -rf "$main_build/packages"
cmake --build "$main_build" --target packages > /dev/null
native=$(dpkg --print-architecture)
# shellcheck disable=SC2012 # the names that this build made, plain ones
[ "$(ls "$main_build/packages" | tr '\n' ' ')" = "okaygate-${version}-1.$(uname -m).rpm okaygate_${version}_$native.deb " ] ||
    { echo "packages made: $(ls "$main_build/packages")"; exit 1; }

# Those of the platforms named, in a build of their own (the release test
# makes every one's).
build=$work/build
cmake -S "$source" -B "$build" -DBUILD_TESTING=OFF -DOKAYGATE_TARGET_PLATFORMS="amd64;arm64" > /dev/null
cmake --build "$build" --target packages > /dev/null
# shellcheck disable=SC2012 # the names that this build made, plain ones
[ "$(ls "$build/packages" | tr '\n' ' ')" = \
  "okaygate-${version}-1.aarch64.rpm okaygate-${version}-1.x86_64.rpm okaygate_${version}_amd64.deb okaygate_${version}_arm64.deb " ] ||
    { echo "packages made: $(ls "$build/packages")"; exit 1; }

# The documentation too: the README and every page of docs/.
expected_files=$({
    printf '%s\n' ./usr/bin/okaygate ./usr/bin/okaygate-ready ./usr/lib/systemd/system/okaygate.service \
        ./usr/share/doc/okaygate/changelog.gz ./usr/share/doc/okaygate/copyright \
        ./usr/share/doc/okaygate/examples/okaygate-dependent.service ./usr/share/doc/okaygate/README.md \
        ./usr/share/lintian/overrides/okaygate ./usr/share/man/man8/okaygate-ready.8.gz ./usr/share/man/man8/okaygate.8.gz
    for page in "$source"/docs/*.md; do echo "./usr/share/doc/okaygate/docs/${page##*/}"; done
} | sort)

for architecture in amd64 arm64; do
    deb=$build/packages/okaygate_${version}_$architecture.deb
    [ -f "$deb" ] || { echo "no $deb"; exit 1; }
    echo "== $deb"

    files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
    [ "$files" = "$expected_files" ] || { printf 'files:\n%s\nexpected:\n%s\n' "$files" "$expected_files"; exit 1; }
    dpkg-deb -c "$deb" | awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' || { echo "not owned by root"; exit 1; }
    # Modes as Debian wants them, whatever the builder's umask.
    dpkg-deb -c "$deb" | awk '$1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--|lrwxrwxrwx)$/ { print; bad = 1 } END { exit bad }' ||
        { echo "modes other than 0755 and 0644"; exit 1; }
    [ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" = \
      "Package: okaygate Version: $version Architecture: $architecture " ] || { dpkg-deb -I "$deb"; exit 1; }

    # musl, linked into both executables, named with its MIT notice.
    copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/okaygate/copyright)
    { echo "$copyright" | grep -q '^Files: musl/\*$' && echo "$copyright" | grep -q '^License: MIT$' &&
        echo "$copyright" | grep -q 'Permission is hereby granted, free of charge'; } ||
        { echo "the copyright file does not name musl's MIT licence"; exit 1; }

    # Every tag lintian reports, informational ones included, and what
    # remains once its overrides are applied: no error, no warning, not
    # even an informational tag. (Its temporary files in this test's
    # folder: it leaves some behind.)
    report=$(TMPDIR=$work lintian --info --display-info --show-overrides "$deb" 2>&1) || true
    echo "$report"
    if TMPDIR=$work lintian --fail-on error,warning "$deb" > /dev/null 2>&1; then :; else
        echo "lintian reports an error or a warning"
        exit 1
    fi
    echo "$report" | grep -E '^(E|W|I): ' && { echo "lintian reports a tag that no override explains"; exit 1; }

    # A throwaway root with a dpkg database of its own.
    root=$work/root-$architecture
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    dpkg --root="$root" --force-script-chrootless --force-not-root --force-architecture --log=/dev/null \
        -i "$deb" > /dev/null
    dpkg --root="$root" -s okaygate | grep -q '^Status: install ok installed' || { echo "not installed"; exit 1; }
    [ -x "$root/usr/bin/okaygate" ] || { echo "no executable at $root/usr/bin/okaygate"; exit 1; }

    # The installed executable, in a private mount namespace whose /etc is
    # a folder of this test's: the wait message at once.
    mkdir "$work/etc-$architecture"
    runner=""
    [ "$architecture" = arm64 ] && runner=/usr/bin/qemu-aarch64-static
    log=$work/log-$architecture
    # shellcheck disable=SC2016 # the inner shell's own $0, $1 and $2
    TZ=UTC0 unshare --mount --propagation private -- \
        sh -c 'mount --bind "$0" /etc && exec $1 "$2"' "$work/etc-$architecture" "$runner" "$root/usr/bin/okaygate" \
        2> "$log" &
    gate=$!
    for _ in $(seq 200); do grep -q "Oops i'm not okay" "$log" && break; sleep 0.02; done
    kill -TERM "$gate"
    wait "$gate" || true
    gate=""
    grep -Eq "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Oops i'm not okay. i will try again after 10 seconds$" "$log" ||
        { echo "the installed executable did not run:"; cat "$log"; exit 1; }
    echo "the installed executable runs: $(cat "$log")"
done

# The RPMs beside them: the same files but what is Debian's own (its
# changelog, copyright file and lintian's overrides) and the licences
# where RPM keeps them, the executables those of the dist target to the
# bit, every file root's with Debian's modes.
expected_rpm_files=$(echo "$expected_files" | sed 's|^\./|/|' |
    grep -v -e '^/usr/share/doc/okaygate/changelog.gz$' -e '^/usr/share/doc/okaygate/copyright$' \
        -e '^/usr/share/lintian/' | { cat; printf '%s\n' /usr/share/licenses/okaygate/LICENSE /usr/share/licenses/okaygate/copyright; } | sort)
for pair in x86_64:amd64 aarch64:arm64; do
    rpm=$build/packages/okaygate-${version}-1.${pair%%:*}.rpm
    echo "== $rpm"
    files=$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" | awk '$1 !~ /^d/ { print $2 }' | sort)
    [ "$files" = "$expected_rpm_files" ] || { printf 'files:\n%s\nexpected:\n%s\n' "$files" "$expected_rpm_files"; exit 1; }
    rpm -qp --qf '[%{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" |
        awk '$1 != "root:root" || $2 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--)$/ { print; bad = 1 } END { exit bad }' ||
        { echo "not root's, or modes other than 0755 and 0644"; exit 1; }
    [ "$(rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{LICENSE}' "$rpm")" = "okaygate $version 1 ${pair%%:*} Apache-2.0 AND MIT" ] ||
        { rpm -qpi "$rpm"; exit 1; }
    # No requirement: the executables are static.
    if rpm -qp --requires "$rpm" | grep -qv '^rpmlib('; then rpm -qp --requires "$rpm"; echo "requires something"; exit 1; fi
    unpacked=$work/rpm-${pair#*:}
    mkdir -p "$unpacked"
    (cd "$unpacked" && rpm2cpio "$rpm" | cpio --quiet -idm)
    for program in okaygate okaygate-ready; do
        cmp "$unpacked/usr/bin/$program" "$build/dist/$program-linux-${pair#*:}" || { echo "$program is not the dist target's"; exit 1; }
    done
    grep -q 'Permission is hereby granted, free of charge' "$unpacked/usr/share/licenses/okaygate/copyright" ||
        { echo "no MIT notice of musl's"; exit 1; }
done
