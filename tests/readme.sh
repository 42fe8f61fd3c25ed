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
#       runs the block in FILE in this shell, one command at a time, so
#       that its variables, background jobs and `wait` work as they do when
#       pasted; fails at the first command that fails. EXPECTATIONS holds
#       one "COMMENT|SECONDS|TEXT..." a line: the command whose comment is
#       COMMENT is run again until its output holds each TEXT (and none
#       that starts with "!"), whatever its exit status, for at most SECONDS
#       (the page's "within 10 seconds"). An expectation whose comment no
#       command has fails too: a comment changed without its test. Needs no
#       awk (a root without /etc/alternatives has none) to run a block.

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

# Whether the file holds each text of the expectation (fields 3 and on),
# and none of those that start with "!".
holds_all() {
    echo "$2" | cut -d'|' -f3- | tr '|' '\n' | while IFS= read -r text; do
        case $text in
        !*) ! grep -qF -- "${text#!}" "$1" || exit 1 ;;
        *) grep -qF -- "$text" "$1" || exit 1 ;;
        esac
    done
}

run_block() {
    seen="" output=$(mktemp)
    while IFS= read -r line; do
        command=$line comment=""
        case $line in *"  # "*) command=${line%  # *} comment=${line##*  # } ;; esac
        expected=""
        [ -z "$comment" ] || expected=$(printf '%s\n' "$2" | while IFS= read -r each; do
            [ "${each%%|*}" != "$comment" ] || { echo "$each"; break; }
        done)
        printf '$ %s\n' "$line"
        if [ -z "$expected" ]; then
            eval "$command" < /dev/null || { echo "FAILED: the documentation's command: $command"; rm -f "$output"; return 1; }
            continue
        fi
        seen="$seen|$comment|"
        end=$(($(date +%s) + $(echo "$expected" | cut -d'|' -f2)))
        # Judged by what it prints, as a reader would: `systemctl is-active`
        # says "activating" with a status of 3.
        until { eval "$command" < /dev/null > "$output" 2>&1 || true; } && holds_all "$output" "$expected"; do
            if [ "$(date +%s)" -ge "$end" ]; then
                cat "$output"
                echo "FAILED: not as expected ($expected): $command"
                rm -f "$output"
                return 1
            fi
            sleep 0.5
        done
        cat "$output"
    done < "$1"
    rm -f "$output"
    missing=$(printf '%s\n' "$2" | while IFS='|' read -r comment _; do
        case $seen in *"|$comment|"*) ;; *) echo "$comment" ;; esac
    done)
    [ -z "$missing" ] || { echo "FAILED: no command of the block has the comment: $missing"; return 1; }
}
