# shellcheck shell=sh disable=SC2154 # platforms_file: set by the script that sources this one
# The platform table, cmake/platforms.txt, for shell scripts: sourced with
# the table's path in $platforms_file.
#
#   platforms                every platform's name, in the table's order
#   platform NAME COLUMN     NAME's field of COLUMN (a header's name); fails
#                            for a platform that the table does not have
#   platforms_where COLUMN VALUE   the names of the platforms with that field

# The table's rows, header first, without comments, a space between fields.
platform_rows() {
    sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$platforms_file" | tr -s ' \t' '  ' | sed -e 's/^ //' -e 's/ $//'
}
# The number of COLUMN in the header.
platform_column() {
    number=$(platform_rows | head -n 1 | tr ' ' '\n' | grep -n -x -- "$1" | cut -d: -f1)
    [ -n "$number" ] || { echo "platforms.sh: $platforms_file has no column $1" >&2; return 1; }
    echo "$number"
}
platforms() { platform_rows | tail -n +2 | cut -d' ' -f1; }
platform() {
    number=$(platform_column "$2") || return 1
    row=$(platform_rows | tail -n +2 | grep -- "^$1 ") ||
        { echo "platforms.sh: no platform $1 in $platforms_file" >&2; return 1; }
    echo "$row" | cut -d' ' -f"$number"
}
platforms_where() {
    number=$(platform_column "$1") || return 1
    platform_rows | tail -n +2 | while read -r row; do
        [ "$(echo "$row" | cut -d' ' -f"$number")" != "$2" ] || echo "${row%% *}"
    done
}
