#!/bin/sh
# Passes when the release's package repositories serve okaygate the way a
# user meets them, from a static server of the test's own on 127.0.0.1:
# - apt, in a stock Debian 12 (a copy of the shared root): the apt block of
#   docs/installing.md as printed installs the release's okaygate (its
#   executables the release's, to the bit), and once a newer version is
#   published to the same repository, `apt-get upgrade` takes it;
# - dnf, with --installroot into an empty root: the dnf block as printed
#   installs it, and `dnf upgrade` takes the newer one;
# - and each refuses, with its own error and nothing installed, a
#   repository changed after it was signed, one signed by another key (for
#   dnf: a package signed by another key) and one that is not signed;
# - and dnf, following the block, trusts only the key that was checked: a
#   server that hands out another key after the check, with the repository
#   and the packages signed by that key, gets dnf's refusal and nothing
#   installed.
# The release and its key are those that the release test left
# (HANDOFF_DIR), served as tests/served_release.sh serves them.
# The newer version is the same files packaged as VERSION's next patch
# release, by cpack's package unpacked and rebuilt, and by cmake/rpm.sh.
#
#   repository_test.sh SOURCE_DIR VERSION HANDOFF_DIR DEBIAN_ROOT BUILD_DIR
#
# The substitutions in the documentation's blocks: the project's address
# becomes the server's; for dnf, each command works on the empty root
# (dnf --installroot, rpm --root, the root's /etc/yum.repos.d, /etc/pki
# and /usr/bin; dnf reads a file:// key from the machine's own root, so
# okaygate.repo names the key in the empty root), and the key is fetched
# into the test's folder.
set -eu
source=$(cd "$1" && pwd) version=$2 handoff=$3 shared_root=$4 build=$5
work=$(mktemp -d /tmp/okaygate-repositories-XXXXXX)
debian=$work/debian
# An empty root for dnf, afresh: the GPG agents that dnf started for its
# keyrings there ended first.
dnf_root=$work/dnf-root
rpm_key_root=$dnf_root
fresh_dnf_root() {
    for ring in "$dnf_root"/var/cache/dnf/*/pubring; do
        if [ -d "$ring" ]; then GNUPGHOME=$ring gpgconf --kill gpg-agent 2> /dev/null || true; fi
    done
    rm -rf "$dnf_root"
    mkdir -p "$dnf_root/etc/yum.repos.d"
}
cleanup() {
    stop_server
    fresh_dnf_root
    "$source/tests/debian_root.sh" remove "$debian"
    rm -rf "$work"
}
# shellcheck source=tests/served_release.sh
. "$source/tests/served_release.sh"
trap cleanup EXIT
serve_release "$source" "$handoff" "$work"
project_url=$(sed -n 's/^set(RELEASE_URL "\([^"]*\)".*/\1/p' "$source/cmake/release.cmake")

# shellcheck source=tests/readme.sh
. "$source/tests/readme.sh"
# What the installed okaygate-ready says of itself.
installed="okaygate-ready $version"

# --- apt, in a stock Debian 12.
"$source/tests/debian_root.sh" copy "$shared_root" "$debian"
in_debian() { chroot "$debian" /bin/sh -c "$1"; }
# The refusals first, with the release key trusted as the block makes it
# trusted: each repository at an address of its own.
install -D -m 0644 "$served/release/okaygate-release-key.asc" "$debian/etc/apt/keyrings/okaygate.asc"
gpg --batch --quiet --passphrase '' --quick-generate-key 'another key <another@example.org>' ed25519 sign never
other=$(gpg --batch --with-colons --list-secret-keys 'another key' | awk -F: '$1 == "fpr" { print $10; exit }')
copy_of_release() {
    mkdir -p "$served/$1"
    cp "$served"/release/*.deb "$served"/release/*.rpm "$served/release/okaygate-release-key.asc" "$served/$1/"
}
copy_of_release changed && repository changed "$key"
sed -i 's/^Description: .*/Description: changed after signing/' "$served/changed/apt/dists/stable/Release" \
    "$served/changed/apt/dists/stable/InRelease"
sed -i 's|<revision>|<revision>1|' "$served/changed/rpm/repodata/repomd.xml"
copy_of_release other && rpmsign --resign --define "_gpg_name $other" --define "__gpg $(command -v gpg)" \
    "$served"/other/*.rpm > /dev/null 2>&1 < /dev/null
repository other "$other"
# (dnf's case of another key: the metadata signed by the release key, the
# package by the other.)
copy_of_release other-package
cp "$served"/other/*.rpm "$served/other-package/"
repository other-package "$key"
copy_of_release unsigned && rpmsign --delsign "$served"/unsigned/*.rpm > /dev/null
repository unsigned

# Each refusal: TOOL|REPOSITORY|what the tool says.
refusals="apt|changed|BADSIG
apt|other|NO_PUBKEY
apt|unsigned|Release' is not signed
dnf|changed|Bad GPG signature
dnf|other-package|is not installed
dnf|unsigned|GPG verification is enabled, but GPG signature is not available"
dnf_in="dnf --installroot=$dnf_root --releasever=1 --setopt=reposdir=$dnf_root/etc/yum.repos.d"
dnf_in() { $dnf_in "$@"; }
echo "$refusals" | while IFS='|' read -r tool name says; do
    echo "== $tool refuses the repository '$name'"
    if [ "$tool" = apt ]; then
        sed "s|$project_url|$base/$name|" "$served/$name/apt/okaygate.sources" > "$debian/etc/apt/sources.list.d/okaygate.sources"
        in_debian "apt-get update; apt-get install -y okaygate" > "$work/said" 2>&1 || true
        in_debian "rm -f /etc/apt/sources.list.d/okaygate.sources; rm -rf /var/lib/apt/lists/*127.0.0.1*"
        if in_debian "dpkg-query -W -f '\${Status}' okaygate 2> /dev/null" | grep -q 'install ok installed'; then
            echo "apt installed okaygate from the repository '$name'"
            exit 1
        fi
    else
        fresh_dnf_root
        install -D -m 0644 "$served/release/okaygate-release-key.asc" "$dnf_root/etc/pki/rpm-gpg/RPM-GPG-KEY-okaygate"
        sed "s|$project_url|$base/$name|" "$served/$name/rpm/okaygate.repo" > "$dnf_root/etc/yum.repos.d/okaygate.repo"
        if dnf_in install -y okaygate > "$work/said" 2>&1; then cat "$work/said"; echo "dnf installed from '$name'"; exit 1; fi
        [ ! -e "$dnf_root/usr/bin/okaygate" ] || { echo "dnf left okaygate installed from '$name'"; exit 1; }
    fi
    grep -F -- "$says" "$work/said" || { cat "$work/said"; echo "$tool does not say \"$says\" of '$name'"; exit 1; }
done

# apt: the block as printed.
readme_block "$source/docs/installing.md" "apt-get update && apt-get install -y curl gpg" |
    sed "s|$project_url|$base/release|g" > "$debian/root/apt.sh"
[ -s "$debian/root/apt.sh" ] || { echo "no apt block in docs/installing.md"; exit 1; }
fingerprint_end=$(echo "$key" | cut -c21- | sed 's/..../& /g; s/ $//')
cp "$source/tests/readme.sh" "$debian/root/readme.sh"
cat > "$debian/root/apt-test.sh" << EOF_TEST
. /root/readme.sh
run_block /root/apt.sh "compare this fingerprint with a second place|$fingerprint_end
the installed probe|$installed"
EOF_TEST
in_debian "sh /root/apt-test.sh" || { echo "the apt block of docs/installing.md"; exit 1; }
native=$(dpkg --print-architecture)
for program in okaygate okaygate-ready; do
    cmp "$debian/usr/bin/$program" "$served/release/$program-linux-$native" || { echo "apt's $program is not the release's"; exit 1; }
done

# dnf: the block, its addresses those of the repository NAME: dnf_block NAME
dnf_block() {
    readme_block "$source/docs/installing.md" "curl -fsSLo /tmp/okaygate.asc" |
        sed -e "s|$project_url|$base/$1|g" -e "s|/tmp/okaygate.asc|$work/okaygate.asc|g" \
            -e "s|/etc/yum.repos.d/|$dnf_root/etc/yum.repos.d/|" -e "/^install /s| /etc/pki/| $dnf_root/etc/pki/|" \
            -e "s|^dnf |$dnf_in |" -e "s|^okaygate-ready|$dnf_root/usr/bin/okaygate-ready|"
}

# The server that swaps keys: the block up to the key's installation
# against the release as it is (the key checked is the release key), then
# the server hands out another key, with the repository and the packages
# signed by it, and the rest of the block follows.
fresh_dnf_root
copy_of_release swapped && repository swapped "$key"
swap_key() {
    gpg --batch --armor --export "$other" > "$served/swapped/okaygate-release-key.asc"
    cp "$served"/other/*.rpm "$served/swapped/"
    repository swapped "$other"
}
# (The block's lines up to the key's installation, pasted; then the swap;
# then those after it up to dnf's install, pasted.)
dnf_block swapped | sed -n '1,/^install .*\/etc\/pki\/rpm-gpg\//p' > "$work/dnf.sh"
grep -q "^install .*/etc/pki/rpm-gpg/" "$work/dnf.sh" || { echo "the dnf block of docs/installing.md installs no key in /etc/pki/rpm-gpg"; exit 1; }
run_block "$work/dnf.sh" "compare this fingerprint with a second place|$fingerprint_end" || { echo "the dnf block, the swapped key"; exit 1; }
swap_key
dnf_block swapped | sed -e '1,/^install .*\/etc\/pki\/rpm-gpg\//d' -e "\|^$dnf_in install|,\$d" > "$work/dnf.sh"
run_block "$work/dnf.sh" "" || { echo "the dnf block after the key, the swapped key"; exit 1; }
if dnf_in install -y okaygate > "$work/said" 2>&1; then cat "$work/said"; echo "dnf installed from the server that swapped keys"; exit 1; fi
cat "$work/said"
grep -F "Bad GPG signature" "$work/said" || { echo "dnf does not say \"Bad GPG signature\" of the swapped key"; exit 1; }
! rpm --root "$dnf_root" -q okaygate > /dev/null || { echo "dnf left okaygate installed from the swapped key"; exit 1; }
! rpm --root "$dnf_root" -q gpg-pubkey --qf '%{VERSION}\n' | grep -qi "$(echo "$other" | cut -c33-)" ||
    { echo "rpm imported the swapped key"; exit 1; }
echo "dnf refused the server that swapped keys"

# dnf: the block as printed, into an empty root.
fresh_dnf_root
dnf_block release > "$work/dnf.sh"
grep -qF "$dnf_in install" "$work/dnf.sh" || { echo "no dnf block in docs/installing.md"; exit 1; }
run_block "$work/dnf.sh" "compare this fingerprint with a second place|$fingerprint_end
dnf imports the checked key from /etc/pki/rpm-gpg: the same fingerprint|Complete!|$fingerprint_end
the installed probe|$installed" || { echo "the dnf block of docs/installing.md"; exit 1; }
for program in okaygate okaygate-ready; do
    cmp "$dnf_root/usr/bin/$program" "$served/release/$program-linux-$native" || { echo "dnf's $program is not the release's"; exit 1; }
done

# A newer version published to the same repository: this machine's
# packages of the release as its next patch release, the RPM signed with
# the release key; apt-get upgrade and dnf upgrade take it.
newer=${version%.*}.$((${version##*.} + 1))
unpacked=$work/newer-deb
dpkg-deb -R "$served/release/okaygate_${version}_$native.deb" "$unpacked"
sed -i "s/^Version: .*/Version: $newer/" "$unpacked/DEBIAN/control"
dpkg-deb --root-owner-group -b "$unpacked" "$served/release/okaygate_${newer}_$native.deb" > /dev/null
rpm_unpacked=$work/newer-rpm
mkdir -p "$rpm_unpacked"
(cd "$rpm_unpacked" && rpm2cpio "$served/release/okaygate-$version-1.$(uname -m).rpm" | cpio --quiet -idm)
"$source/cmake/rpm.sh" "$served/release" "$newer" "$(uname -m)" "$rpm_unpacked/usr/bin/okaygate" \
    "$rpm_unpacked/usr/bin/okaygate-ready" "$source" "$build"
rpmsign --addsign --define "_gpg_name $key" --define "__gpg $(command -v gpg)" \
    "$served/release/okaygate-$newer-1.$(uname -m).rpm" > /dev/null 2>&1 < /dev/null
repository release "$key"

in_debian "apt-get update > /dev/null && apt-get upgrade -y" > "$work/said" 2>&1 || { cat "$work/said"; echo "apt-get upgrade failed"; exit 1; }
[ "$(in_debian "dpkg-query -W -f '\${Version}' okaygate")" = "$newer" ] ||
    { cat "$work/said"; echo "apt-get upgrade did not take $newer"; exit 1; }
echo "apt: installed $version, upgraded to $newer"
dnf_in upgrade -y --refresh > "$work/said" 2>&1 || { cat "$work/said"; echo "dnf upgrade failed"; exit 1; }
[ "$(rpm --root "$dnf_root" -q --qf '%{VERSION}' okaygate)" = "$newer" ] ||
    { cat "$work/said"; echo "dnf upgrade did not take $newer"; exit 1; }
echo "dnf: installed $version, upgraded to $newer"
echo "apt and dnf: installed from the signed repositories, upgraded, and every refusal refused"
