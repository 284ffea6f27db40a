#!/bin/sh
# The minimal game of the README is the game of a script test: fails unless
# the README's first ```lua block is that file, byte for byte.
#
# usage: check_readme_game.sh README GAME_LUA
set -u
readme=$1 game=$2
block=$(mktemp) || exit 2
trap 'rm -f "$block"' EXIT
awk '/^```lua$/ { on = 1; next } on && /^```$/ { found = 1; exit } on { print }
     END { exit !found }' "$readme" > "$block" || {
    echo "$readme has no complete \`\`\`lua block"
    exit 1
}
if ! diff -u "$game" "$block"; then
    echo "the minimal game of $readme differs from $game (above: - the test's, + the README's)"
    exit 1
fi
