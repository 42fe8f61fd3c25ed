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
# - and each, following its block, trusts only the key that was checked: a
#   server that hands out another key after the check, with the
#   repositories and the packages signed by that key and repository files
#   that trust it (an okaygate.sources that holds it, an okaygate.repo
#   whose gpgkey= is its address), gets apt's and dnf's refusal and nothing
#   installed;
# - and the blocks write the lines of the release's own okaygate.sources
#   and okaygate.repo.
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
# the okaygate.repo that the block writes names the key in the empty
# root), and the key is fetched into the test's folder.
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

# The blocks, their addresses those of the repository NAME: apt_block NAME
# (run in the Debian root), dnf_block NAME (on the empty root).
apt_block() {
    readme_block "$source/docs/installing.md" "apt-get update && apt-get install -y curl gpg" |
        sed "s|$project_url|$base/$1|g"
}
dnf_block() {
    readme_block "$source/docs/installing.md" "curl -fsSLo /tmp/okaygate.asc" |
        sed -e "s|$project_url|$base/$1|g" -e "s|/tmp/okaygate.asc|$work/okaygate.asc|g" \
            -e "s|/etc/yum.repos.d/|$dnf_root/etc/yum.repos.d/|" -e "/^install /s| /etc/pki/| $dnf_root/etc/pki/|" \
            -e "s|^gpgkey=file:///etc/pki/|gpgkey=file://$dnf_root/etc/pki/|" \
            -e "s|^dnf |$dnf_in |" -e "s|^okaygate-ready|$dnf_root/usr/bin/okaygate-ready|"
}
# Part PART of the block in FILE: 1, its lines up to the key's
# installation; 2, those after it up to okaygate's installation; 3, that.
block_part() {
    key_line='^install .*/etc/\(apt/keyrings\|pki/rpm-gpg\)/'
    case $2 in
    1) sed -n "1,\\#$key_line#p" "$1" ;;
    2) sed -e "1,\\#$key_line#d" -e '/install -y okaygate/,$d' "$1" ;;
    3) sed -n '/install -y okaygate/p' "$1" ;;
    esac
}
fingerprint_end=$(echo "$key" | cut -c21- | sed 's/..../& /g; s/ $//')
cp "$source/tests/readme.sh" "$debian/root/readme.sh"
# Runs the block in FILE in the Debian root as run_block runs it, with
# EXPECTATIONS: debian_block FILE EXPECTATIONS
debian_block() {
    cp "$1" "$debian/root/block.sh"
    cat > "$debian/root/block-test.sh" << EOF_TEST
. /root/readme.sh
run_block /root/block.sh "$2"
EOF_TEST
    in_debian "sh /root/block-test.sh"
}

# The server that swaps keys: each block up to the key's installation
# against the release as it is (the key checked is the release key); then
# the server hands out another key, with the repositories and the packages
# signed by it, and repository files that trust it (an okaygate.sources
# that holds it inline, an okaygate.repo whose gpgkey= is its address);
# then the rest of each block, pasted.
fresh_dnf_root
copy_of_release swapped && repository swapped "$key"
swap_key() {
    gpg --batch --armor --export "$other" > "$served/swapped/okaygate-release-key.asc"
    cp "$served"/other/*.rpm "$served/swapped/"
    repository swapped "$other"
    sources=$served/swapped/apt/okaygate.sources
    { sed '/^Signed-By:/d' "$sources" && echo "Signed-By:" &&
        sed -e 's/^$/./' -e 's/^/ /' "$served/swapped/okaygate-release-key.asc"; } > "$work/sources"
    mv "$work/sources" "$sources"
    sed -i "s|^gpgkey=.*|gpgkey=$base/swapped/okaygate-release-key.asc|" "$served/swapped/rpm/okaygate.repo"
}
apt_block swapped > "$work/apt.sh"
dnf_block swapped > "$work/dnf.sh"
for block in apt dnf; do
    [ -s "$work/$block.sh" ] || { echo "no $block block in docs/installing.md"; exit 1; }
    for part in 1:"installs no key in /etc/apt/keyrings or /etc/pki/rpm-gpg" 2:"does nothing between the key and okaygate" \
        3:"installs no okaygate"; do
        block_part "$work/$block.sh" "${part%%:*}" > "$work/$block-${part%%:*}.sh"
        [ -s "$work/$block-${part%%:*}.sh" ] || { echo "the $block block of docs/installing.md ${part#*:}"; exit 1; }
    done
done
debian_block "$work/apt-1.sh" "compare this fingerprint with a second place|$fingerprint_end" ||
    { echo "the apt block up to the key, the swapped key"; exit 1; }
run_block "$work/dnf-1.sh" "compare this fingerprint with a second place|$fingerprint_end" ||
    { echo "the dnf block up to the key, the swapped key"; exit 1; }
swap_key
debian_block "$work/apt-2.sh" "" || { echo "the apt block after the key, the swapped key"; exit 1; }
cp "$work/apt-3.sh" "$debian/root/block.sh"
if in_debian "sh /root/block.sh" > "$work/said" 2>&1; then
    cat "$work/said"
    echo "apt installed from the server that swapped keys"
    exit 1
fi
cat "$work/said"
grep -F "NO_PUBKEY" "$work/said" || { echo "apt does not say \"NO_PUBKEY\" of the swapped key"; exit 1; }
if in_debian "dpkg-query -W -f '\${Status}' okaygate 2> /dev/null" | grep -q 'install ok installed'; then
    echo "apt left okaygate installed from the swapped key"
    exit 1
fi
in_debian "rm -f /etc/apt/sources.list.d/okaygate.sources; rm -rf /var/lib/apt/lists/*127.0.0.1*"
echo "apt refused the server that swapped keys"
run_block "$work/dnf-2.sh" "" || { echo "the dnf block after the key, the swapped key"; exit 1; }
if sh "$work/dnf-3.sh" > "$work/said" 2>&1; then cat "$work/said"; echo "dnf installed from the server that swapped keys"; exit 1; fi
cat "$work/said"
grep -F "Bad GPG signature" "$work/said" || { echo "dnf does not say \"Bad GPG signature\" of the swapped key"; exit 1; }
! rpm --root "$dnf_root" -q okaygate > /dev/null || { echo "dnf left okaygate installed from the swapped key"; exit 1; }
! rpm --root "$dnf_root" -q gpg-pubkey --qf '%{VERSION}\n' | grep -qi "$(echo "$other" | cut -c33-)" ||
    { echo "rpm imported the swapped key"; exit 1; }
echo "dnf refused the server that swapped keys"

# The blocks write the lines of the release's own repository files.
apt_block release > "$work/apt.sh"
dnf_block release > "$work/dnf.sh"
for shipped in apt/okaygate.sources:apt rpm/okaygate.repo:dnf; do
    file=${shipped%%:*} block=${shipped#*:}
    sed -n "\\|^cat > .*/${file#*/} << 'EOF'\$|,/^EOF\$/p" "$work/$block.sh" | sed '1d; $d' > "$work/written"
    diff "$work/written" "$served/release/$file" ||
        { echo "the $block block of docs/installing.md writes other lines than the release's $file (cmake/repositories.sh): make them the same"; exit 1; }
done

# apt: the block as printed.
debian_block "$work/apt.sh" "compare this fingerprint with a second place|$fingerprint_end
the installed probe|$installed" || { echo "the apt block of docs/installing.md"; exit 1; }
native=$(dpkg --print-architecture)
for program in okaygate okaygate-ready; do
    cmp "$debian/usr/bin/$program" "$served/release/$program-linux-$native" || { echo "apt's $program is not the release's"; exit 1; }
done

# dnf: the block as printed, into an empty root.
fresh_dnf_root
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
