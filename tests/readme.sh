# shellcheck shell=sh
# Runs the documentation's command blocks (README.md, docs/) as printed,
# sourced by the tests that show them: a command changed in a page is the
# command the test runs.
#
#   readme_block PAGE FIRST_LINES
#       prints the first ```sh block whose first lines start with those of
#       FIRST_LINES (one or more), its lines that end in a backslash joined
#       to the next
#   run_block FILE EXPECTATIONS
#       runs the block in FILE whole, as it is pasted: into one bash with
#       job control (a terminal's), from this folder and with this
#       environment (exported variables, no functions), standard input
#       empty; a block that starts a background job (`&`) then again into
#       one bash without job control (a script's), where its jobs share the
#       shell's process group. Then, once per shell, checks what each
#       command printed (its
#       output, and whatever the block's background jobs wrote meanwhile)
#       against EXPECTATIONS, one "COMMENT|TEXT..." a line: the command
#       whose trailing comment ("  # COMMENT") is COMMENT must have printed
#       each TEXT, and none of those that start with "!", whatever its
#       exit status. Nothing is run again: a block passes by its own waits.
#       It fails where a command without an expectation fails, or where an
#       expectation's comment is on no line (a comment changed without its
#       test). Needs bash, but no awk (a root without /etc/alternatives has
#       none).

readme_block() {
    awk -v first="$2" 'BEGIN { wanted = split(first, starts, "\n") }
        /^```sh$/ { inside = 1; count = 0; next }
        inside && /^```$/ {
            inside = 0
            matched = count >= wanted
            for (i = 1; i <= wanted && matched; i++) matched = index(lines[i], starts[i]) == 1
            if (matched) { for (i = 1; i <= count; i++) print lines[i]; exit }
            next
        }
        inside { lines[++count] = $0 }' "$1" | sed -e ':a' -e '/\\$/N; s/\\\n//; ta'
}

# Whether the file holds each text of the expectation (fields 2 and on).
holds_all() {
    echo "$2" | cut -d'|' -f2- | tr '|' '\n' | while IFS= read -r text; do
        case $text in
        !*) ! grep -qF -- "${text#!}" "$1" || exit 1 ;;
        *) grep -qF -- "$text" "$1" || exit 1 ;;
        esac
    done
}

# The expectation of line N's comment, if any.
expectation_of() {
    line=$(sed -n "$2p" "$1")
    case $line in *"  # "*) ;; *) return 0 ;; esac
    printf '%s\n' "$3" | while IFS= read -r each; do
        [ "${each%%|*}" != "${line##*  # }" ] || { echo "$each"; break; }
    done
}

run_block() {
    run_block_in "set -m" "$1" "$2" || return 1
    ! grep -Eq '(^|[^&>])&($|[^&>])' "$1" || run_block_in "" "$1" "$2"
}

# Runs the block in one bash, with CONTROL ("set -m" or nothing) first. The
# shell marks in the log, before each command, the line that it runs, and
# each command that fails; the log is then cut at the marks.
run_block_in() {
    parts=$(mktemp -d)
    mark="@@block-line-$$"
    printf '%s\n' "${1:-:}" "unset BASH_ENV" \
        "trap 'printf \"\\n$mark failed %s %s\\n\" \"\$LINENO\" \"\$?\" >> $parts/log' ERR; trap 'printf \"\\n$mark %s\\n\" \"\$LINENO\" >> $parts/log' DEBUG" \
        > "$parts/prelude"
    echo "# the block, pasted into bash${1:+ with job control}"
    BASH_ENV=$parts/prelude bash "$2" < /dev/null >> "$parts/log" 2>&1 || true
    label=0 failures=""
    while IFS= read -r text; do
        case $text in
        "$mark failed "*)
            number=${text#"$mark failed "}
            [ -n "$(expectation_of "$2" "${number% *}" "$3")" ] || failures="$failures ${number% *}"
            ;;
        "$mark "*)
            label=${text#"$mark "}
            [ -n "$label" ] && [ "$label" -gt 0 ] || label=0
            [ -e "$parts/$label" ] || printf '$ %s\n' "$(sed -n "${label}p" "$2")"
            : >> "$parts/$label"
            ;;
        "") ;;
        *) printf '%s\n' "$text" | tee -a "$parts/$label" ;;
        esac
    done < "$parts/log"
    status=0
    for number in $failures; do
        echo "FAILED: the documentation's command failed: $(sed -n "${number}p" "$2")"
        status=1
    done
    seen=""
    for number in $(seq "$(wc -l < "$2")"); do
        expected=$(expectation_of "$2" "$number" "$3")
        [ -n "$expected" ] || continue
        seen="$seen|${expected%%|*}|"
        if [ ! -e "$parts/$number" ]; then
            echo "FAILED: the shell marked no command on the line (a subshell?): $(sed -n "${number}p" "$2")"
            status=1
        elif ! holds_all "$parts/$number" "$expected" 2> /dev/null; then
            echo "FAILED: not as expected (${expected#*|}): $(sed -n "${number}p" "$2")"
            status=1
        fi
    done
    missing=$(printf '%s\n' "$3" | while IFS='|' read -r comment _; do
        [ -z "$comment" ] || case $seen in *"|$comment|"*) ;; *) echo "$comment" ;; esac
    done)
    [ -z "$missing" ] || { echo "FAILED: no command of the block has the comment: $missing"; status=1; }
    rm -rf "$parts"
    return $status
}
