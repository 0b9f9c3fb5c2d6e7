#!/bin/sh
# usage: readme_section.sh MARKER FILE
#
# The one reader of a README's sections, for the tests that run or check what a README says: the
# lines of FILE after its line that starts with "<!-- MARKER", up to the first blank line or the
# next "<!--" line, each without the four spaces that indent a code block. Exits 1 if FILE has
# no such section.
awk -v marker="<!-- $1" '
    found && (/^$/ || /^<!--/) { exit }
    found { sub(/^    /, ""); print; printed = 1 }
    index($0, marker) == 1 { found = 1 }
    END { exit !printed }' "$2"
