#!/bin/sh
# The container tests need podman with the runc runtime. Installs them from
# Debian's packages when they are missing; without root it says what to
# install and fails: the container tests are never skipped.
set -eu
PATH=$PATH:/usr/sbin:/sbin
missing=""
command -v podman > /dev/null 2>&1 || missing="$missing podman"
command -v runc > /dev/null 2>&1 || missing="$missing runc"
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
    echo "The container tests need:$missing. As root: apt-get install$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq $missing
