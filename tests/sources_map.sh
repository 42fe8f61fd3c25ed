#!/bin/sh
# Passes when docs/sources.md names every file of the repository (as
# `path`), or a folder that holds it (as `folder/`).
#
#   sources_map.sh SOURCE_DIR
set -eu
cd "$1"
missing=$(git ls-files | while IFS= read -r file; do
    named=false
    path=$file
    while :; do
        if grep -qF "\`$path\`" docs/sources.md; then named=true; break; fi
        case $path in */*) path=${path%/*}; path=${path%/}; grep -qF "\`$path/\`" docs/sources.md && { named=true; break; } ;; *) break ;; esac
    done
    $named || echo "$file"
done)
if [ -n "$missing" ]; then
    echo "docs/sources.md names neither these files nor their folders; add each to the row of its question:"
    echo "$missing"
    exit 1
fi
echo "docs/sources.md names each of the $(git ls-files | wc -l) files"
