#!/usr/bin/env bash
# usage: recipe_test.sh SOURCE_DIR PACKAGES_DIR WORK_DIR EMULATOR...
#
# The README's recipe for a board program linked against the layer, exactly as written: the
# commands of its section "The board recipe", run at the top of a tree in WORK_DIR that holds
# my_program.c, a C program that calls the layer (tests/install/consumer), and build-board/ with
# the board build's tarballs (from PACKAGES_DIR). The program they build, build-board/my_program,
# must run under EMULATOR and print "consumer ok", and the tree must hold nothing new outside
# build-board/.
set -uo pipefail
source_dir=$(realpath "$1") packages=$(realpath "$2") work=$(realpath -m "$3")
shift 3
emulator=("$@")
# shellcheck source=tests/lib/lib.sh
source "$source_dir/tests/lib/lib.sh"
tree=$work/tree

# run_recipe: the recipe's commands, at the top of the tree.
run_recipe() {
    cd "$tree" && bash -euo pipefail -c "$recipe"
}

recipe=$(readme_section "The board recipe" "$source_dir/README.md")
require "the README has its board recipe" test -n "$recipe"
rm -rf "$work"
mkdir -p "$tree/build-board"
ln -s "$packages"/*.tar.gz "$tree/build-board/"
cp "$source_dir/tests/install/consumer/consumer.c" "$tree/my_program.c"
while IFS= read -r command; do note "the recipe: $command"; done <<<"$recipe"
require "the recipe builds the program" logged "$work/recipe.log" run_recipe
check "the program the recipe built runs" \
    same "$("${emulator[@]}" "$tree/build-board/my_program" 2>&1)" "consumer ok"
check "the recipe leaves nothing in the tree outside build-board/" same "$(cd "$tree" &&
    find . -path ./build-board -prune -o ! -name . ! -name my_program.c -print)" ""
test_end
