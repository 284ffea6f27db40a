#!/bin/sh
# Keeps docs/reference.md whole: every name in the eapi table of the running
# engine (after eapi.lua has run, as a game sees it) has an entry there, and no
# entry names anything the table does not hold.
#
# The rule for an entry: each `eapi.Name` written in backquotes on a level-3
# heading line (one that starts with "### ") is an entry for Name, as in
#   ### `eapi.SetPos(obj, pos)`
#   ### `eapi.ANIM_CLAMP`, `eapi.ANIM_LOOP`
# A heading may hold several entries; a name may have only one.
#
# usage: check_reference.sh REFERENCE TARNWICK WORKROOT EAPI_LUA DEFAULT_CONFIG [EMULATOR]
set -u
ref=$1 tarnwick=$2 workroot=$3 eapi=$4 defcfg=$5 emu=${6:-}
here=$(dirname "$0")

mkdir -p "$workroot" || exit 2
if ! sh "$here/run_script_test.sh" "$tarnwick" "$here/reference/eapi_names" "$workroot" "$eapi" "$defcfg" "$emu"; then
    echo "the game that lists the eapi table did not run through"
    exit 1
fi
[ -f "$ref" ] || { echo "no reference at $ref"; exit 1; }

sed -n 's/^eapi name: //p' "$workroot/eapi_names/stderr" | LC_ALL=C sort >"$workroot/registered"
grep '^### ' "$ref" | grep -o '`eapi\.[A-Za-z_][A-Za-z0-9_]*' | sed 's/^`eapi\.//' | LC_ALL=C sort >"$workroot/entries"
LC_ALL=C sort -u "$workroot/entries" >"$workroot/entries.unique"

fail=0
if [ "$(wc -l <"$workroot/registered")" -lt 50 ]; then
    echo "the engine listed only $(wc -l <"$workroot/registered") names in eapi"
    fail=1
fi
missing=$(LC_ALL=C comm -23 "$workroot/registered" "$workroot/entries.unique")
extra=$(LC_ALL=C comm -13 "$workroot/registered" "$workroot/entries.unique")
twice=$(uniq -d "$workroot/entries")
if [ -n "$missing" ]; then
    echo "names in eapi without an entry in $ref:" $missing
    fail=1
fi
if [ -n "$extra" ]; then
    echo "entries in $ref for names that eapi does not hold:" $extra
    fail=1
fi
if [ -n "$twice" ]; then
    echo "names with more than one entry in $ref:" $twice
    fail=1
fi
[ "$fail" = 0 ] && echo "$(wc -l <"$workroot/registered") names in eapi, each with one entry"
exit "$fail"
