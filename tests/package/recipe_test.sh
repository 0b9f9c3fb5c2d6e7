#!/usr/bin/env bash
# usage: recipe_test.sh SOURCE_DIR PACKAGES_DIR WORK_DIR EMULATOR...
#
# The README's recipe for a board program linked against the layer, exactly as written: the
# commands of the code block after the README's line "<!-- The board recipe ... -->", run at the
# top of a tree in WORK_DIR that holds my_program.c, a C program that calls the layer
# (tests/install/consumer), and build-board/ with the board build's tarballs (from
# PACKAGES_DIR). The program they build, build-board/my_program, must run under EMULATOR and
# print "consumer ok", and the tree must hold nothing new outside build-board/.
set -uo pipefail
source_dir=$(realpath "$1") packages=$(realpath "$2") work=$(realpath -m "$3")
shift 3
emulator=("$@")

recipe=$(awk '/^<!-- The board recipe/ { found = 1; next }
    found && /^    / { sub(/^    /, ""); print; started = 1; next }
    found && started { exit }' "$source_dir/README.md")
if [ -z "$recipe" ]; then
    echo "FAILED: no board recipe in the README"
    exit 1
fi
tree=$work/tree
rm -rf "$work"
mkdir -p "$tree/build-board"
ln -s "$packages"/*.tar.gz "$tree/build-board/"
cp "$source_dir/tests/install/consumer/consumer.c" "$tree/my_program.c"
echo "the recipe:"
while IFS= read -r command; do echo "    $command"; done <<<"$recipe"
if ! (cd "$tree" && bash -euo pipefail -c "$recipe") >"$work/recipe.log" 2>&1; then
    cat "$work/recipe.log"
    echo "FAILED: the recipe did not build the program"
    exit 1
fi
out=$("${emulator[@]}" "$tree/build-board/my_program")
if [ "$out" != "consumer ok" ]; then
    echo "FAILED: the program built by the recipe printed '$out'"
    exit 1
fi
left=$(cd "$tree" && find . -path ./build-board -prune -o ! -name . ! -name my_program.c -print)
if [ -n "$left" ]; then
    echo "FAILED: the recipe left files in the tree, outside build-board/: $left"
    exit 1
fi
echo "ok: the README's recipe builds a board program that runs, and leaves the tree as it was"
