#!/usr/bin/env bash
# usage: shellcheck_test.sh SOURCE_DIR WORK_DIR
#
# Every shell script of the tree (a file that starts with a shell's #! line, or says its shell in
# a "# shellcheck shell=" directive: the sourced libraries, the busybox scripts of the boards),
# each checked alone, from the top of the tree, so that its "# shellcheck source=" directives
# name files from there:
# - shellcheck -x finds nothing in it;
# - each directive that disables a check gives its reason ("# ..." after it) and is not in the
#   file's header, where it would hold for the whole file; there is no .shellcheckrc;
# - each function's definition has its usage line: the comment above it starts with its name.
# What shellcheck finds goes to WORK_DIR.
set -uo pipefail
source_dir=$(realpath "$1") work=$(realpath -m "$2")
# shellcheck source=tests/lib/lib.sh
source "$source_dir/tests/lib/lib.sh"
cd "$source_dir" || exit 2

# tree_files: the tree's files (git's list, with files not yet added), one a line.
tree_files() {
    git ls-files --cached --others --exclude-standard 2>/dev/null ||
        find . -path './build*' -prune -o -type f -print | sed 's|^\./||'
}

# shell_scripts: the tree's shell scripts, one a line.
shell_scripts() {
    local file
    while read -r file; do
        [ -f "$file" ] || continue
        awk 'FNR == 1 && /^#!(\/usr\/bin\/env (ba)?sh|\/bin\/(ba)?sh|\/bin\/busybox sh)( |$)/ { found = 1 }
            FNR <= 30 && /^# shellcheck shell=/ { found = 1 } END { exit !found }' "$file" ||
            continue
        echo "$file"
    done < <(tree_files) | sort
}

# directives_with_reasons FILE: each disable directive of FILE gives its reason and stands
# below the header.
directives_with_reasons() {
    awk '
        !header_done && !/^#/ && !/^[ \t]*$/ { header_done = 1 }
        /^[ \t]*# shellcheck .*[d]isable=/ {
            if (!header_done) { print FILENAME ":" FNR ": a disable directive in the header"; bad = 1 }
            if ($0 !~ /disable=[A-Z0-9,]+ # ./) { print FILENAME ":" FNR ": no reason"; bad = 1 }
        }
        END { exit bad }' "$1"
}

# usage_lines FILE: each function that FILE defines has its usage line above it: the comment
# that ends on the line before starts with "# NAME".
usage_lines() {
    awk '
        /^[ \t]*#/ { if (!in_comment) first = $0; in_comment = 1; next }
        match($0, /^[ \t]*[a-z_][a-z_0-9]*\(\) *\{/) {
            name = $0
            sub(/^[ \t]*/, "", name)
            sub(/\(.*/, "", name)
            text = first
            sub(/^[ \t]*/, "", text)
            if (!in_comment || index(text, "# " name) != 1) {
                print FILENAME ":" FNR ": " name " has no usage line"
                bad = 1
            }
        }
        { in_comment = 0 }
        END { exit bad }' "$1"
}

# no_findings FILE: shellcheck found nothing in FILE; if it did, what it found.
no_findings() {
    local out
    out=$work/$(tr / _ <<<"$1")
    cat "$out.out"
    [ "$(cat "$out.status")" = 0 ]
}

require "shellcheck is installed" command -v shellcheck
check "no .shellcheckrc in the tree" same "$(tree_files | grep -c '\.shellcheckrc$')" 0
mapfile -t scripts < <(shell_scripts)
note "${#scripts[@]} shell scripts"
while read -r file; do
    check "$file is a shell script that says its shell" \
        grep -qxF "$file" <(printf '%s\n' "${scripts[@]}")
done < <(tree_files | grep '\.sh$')
# What shellcheck finds, four files at a time (-x follows what each file sources: lib.sh, for
# most): for each script, WORK/NAME.out and its status, WORK/NAME.status (NAME its path with "_"
# for "/").
rm -rf "$work"
mkdir -p "$work"
# shellcheck disable=SC2016 # the arguments of the inner shell
printf '%s\n' "${scripts[@]}" | xargs -P 4 -I {} sh -c \
    'out=$2/$(echo "$1" | tr / _); shellcheck -x "$1" >"$out.out" 2>&1; echo $? >"$out.status"' \
    sh {} "$work"
for file in "${scripts[@]}"; do
    check "shellcheck $file" no_findings "$file"
    check "$file: each disable directive on its line, with its reason" \
        directives_with_reasons "$file"
    check "$file: a usage line at each function" usage_lines "$file"
done
test_end
