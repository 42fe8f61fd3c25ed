#!/bin/sh
# Makes okaygate's RPM for one architecture from executables built before,
# with Debian's rpmbuild and its recipe, cmake/rpm/okaygate.rpmbuild: the
# same files as the Debian package (both executables, to the bit, their
# manual pages, the systemd service, the documentation, the licence with
# musl's MIT notice).
# Reproducible: every time in it is the commit's (or $SOURCE_DATE_EPOCH),
# its build host is fixed, and its files' modes are the recipe's whatever the
# umask, so that two builds of one commit give the same file.
#
#   cmake/rpm.sh OUT_DIR VERSION RPM_ARCH OKAYGATE OKAYGATE_READY SOURCE_DIR BUILD_DIR
#   (BUILD_DIR: where the compressed manual pages are; the RPM is
#   OUT_DIR/okaygate-VERSION-1.RPM_ARCH.rpm)
set -eu
out=$1 version=$2 arch=$3 okaygate=$4 ready=$5 source=$6 build=$7
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2> /dev/null || echo 0)}
work=$(mktemp -d "${TMPDIR:-/tmp}/okaygate-rpm-XXXXXX")
trap 'rm -rf "$work"' EXIT
files=$work/files
mkdir -p "$files/docs" "$out"
cp "$okaygate" "$files/okaygate"
cp "$ready" "$files/okaygate-ready"
cp "$build/okaygate.8.gz" "$build/okaygate-ready.8.gz" "$source/examples/systemd/okaygate.service" \
    "$source/examples/systemd/okaygate-dependent.service" "$source/README.md" "$source/LICENSE" \
    "$source/cmake/debian/copyright" "$files/"
cp "$source"/docs/*.md "$files/docs/"
# The recipe, with CHANGELOG.md's entries as its changelog.
"$source/cmake/changelog.sh" rpm "$source/CHANGELOG.md" "$source/cmake/rpm/okaygate.rpmbuild" > "$work/okaygate.rpmbuild"
# No step of rpmbuild's own after the install (no stripping, no
# compressing, no build-id links): the files go in as they are.
SOURCE_DATE_EPOCH=$epoch rpmbuild --quiet -bb --target "$arch-linux" \
    --define "_topdir $work/top" --define "_rpmdir $work/rpms" --define "_build_name_fmt %{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm" \
    --define "okaygate_version $version" --define "okaygate_files $files" \
    --define "_buildhost reproducible" --define "use_source_date_epoch_as_buildtime 1" \
    --define "clamp_mtime_to_source_date_epoch 1" --define "_build_id_links none" --define "debug_package %{nil}" \
    --define "__os_install_post %{nil}" --define "_binary_payload w9.xzdio" \
    "$work/okaygate.rpmbuild" > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
mv "$work/rpms/okaygate-$version-1.$arch.rpm" "$out/"
