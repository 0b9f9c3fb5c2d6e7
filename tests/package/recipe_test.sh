#!/usr/bin/env bash
# usage: recipe_test.sh SOURCE_DIR PACKAGES_DIR WORK_DIR EMULATOR...
#
# The README's recipe for a board program linked against the layer, exactly as written: the
# commands of the code block after the README's line "<!-- The board recipe ... -->", run in
# WORK_DIR, where build-board/ is the board build's packages (PACKAGES_DIR) and my_program.c a C
# program that calls the layer (tests/install/consumer). The program they build must run under
# EMULATOR and print "consumer ok".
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
rm -rf "$work"
mkdir -p "$work"
ln -s "$packages" "$work/build-board"
cp "$source_dir/tests/install/consumer/consumer.c" "$work/my_program.c"
echo "the recipe:"
sed 's/^/    /' <<<"$recipe"
if ! (cd "$work" && bash -euo pipefail -c "$recipe") >"$work/recipe.log" 2>&1; then
    cat "$work/recipe.log"
    echo "FAILED: the recipe did not build the program"
    exit 1
fi
out=$("${emulator[@]}" "$work/my_program")
if [ "$out" != "consumer ok" ]; then
    echo "FAILED: the program built by the recipe printed '$out'"
    exit 1
fi
echo "ok: the README's recipe builds a board program that runs"
