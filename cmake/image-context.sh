#!/bin/sh
# Makes the build context of the Containerfile in DIR: the executables
# OKAYGATE and OKAYGATE_READY as "okaygate" and "okaygate-ready", an empty
# folder "marker", and "etc/i_am_okay", a symbolic link to
# /marker/i_am_okay. Every time stamp is the commit's, for reproducible
# images.
#
#   cmake/image-context.sh DIR OKAYGATE OKAYGATE_READY EPOCH
set -eu
dir=$1 epoch=$4
rm -rf "$dir"
mkdir -p "$dir/marker" "$dir/etc"
cp "$2" "$dir/okaygate"
cp "$3" "$dir/okaygate-ready"
ln -s /marker/i_am_okay "$dir/etc/i_am_okay"
chmod 755 "$dir/marker" "$dir/etc"
find "$dir" -exec touch -h -d "@$epoch" {} +
