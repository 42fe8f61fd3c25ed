#!/bin/sh
# The Dockerfile lines that the documentation gives to paste are the
# project's Containerfile's, which the image tests build and run: each line
# of every ```dockerfile block of the README and docs/ is a line of it, and
# there is at least one such block.
#
#   dockerfile_lines.sh SOURCE_DIR
set -eu
source=$1
blocks=0
for page in "$source/README.md" "$source"/docs/*.md; do
    # shellcheck disable=SC2016 # sed's own $, not the shell's
    lines=$(sed -n '/^```dockerfile$/,/^```$/{/^```/d;p}' "$page")
    [ -n "$lines" ] || continue
    blocks=$((blocks + 1))
    printf '%s\n' "$lines" | while IFS= read -r line; do
        [ -z "$line" ] || grep -qxF -- "$line" "$source/Containerfile" ||
            { echo "${page#"$source"/}: not a line of the Containerfile: $line"; exit 1; }
    done
done
[ "$blocks" -ge 2 ] || { echo "no Dockerfile block in the README and docs/docker.md"; exit 1; }
echo "every Dockerfile line of the documentation is the Containerfile's"
