#!/bin/sh
# docs/config.md lists every key of Cfg that the engine reads: each key named
# in a cfg_get_* or pool size call of src/ must start a row of its tables, and
# every row must name a key the engine reads. The rows of the keys table come
# in the order the engine reads them: config_Lua.cpp's reads (the pool sizes
# as `poolsize`), main.cpp's before it opens the audio, audio.cpp's, then
# main.cpp's after.
#
# usage: check_config_doc.sh SRC_DIR CONFIG_MD
set -u
src=$1 doc=$2
pattern='cfg_get_[a-z_]+\("[A-Za-z_]+"|get_poolsize\([A-Za-z_]+, [A-Za-z_]+, "[a-z]+"'
read=$(grep -ohE "$pattern" "$src"/*.cpp |
       sed -E 's/.*"([A-Za-z_]+)"$/\1/' | sort -u)
rows=$(sed -nE 's/^\| `([A-Za-z_]+)` \|.*/\1/p' "$doc" | sort -u)
[ -n "$read" ] || { echo "no configuration reads found in $src"; exit 1; }
fail=0
for key in $read; do
    echo "$rows" | grep -qx "$key" || { echo "$doc has no row for \`$key\`"; fail=1; }
done
for key in $rows; do
    [ "$key" = poolsize ] && continue
    echo "$read" | grep -qx "$key" || { echo "$doc has a row for \`$key\`, which the engine does not read"; fail=1; }
done

# The keys in source order of one file, or of main.cpp before (1) or after (2)
# its call of audio_init.
keys_of() {
    grep -oE "$pattern|audio_init\(\);" "$1" |
        awk -v part="${2:-0}" '/audio_init/ { after = 1; next }
                               part == 0 || (part == 1 && !after) || (part == 2 && after)' |
        sed -E 's/^get_poolsize.*/poolsize/; s/.*"([A-Za-z_]+)"$/\1/' | uniq
}
engine_order=$( (keys_of "$src/config_Lua.cpp"; keys_of "$src/main.cpp" 1; keys_of "$src/audio.cpp"
                 keys_of "$src/main.cpp" 2) | awk '!seen[$0]++')
doc_order=$(awk '/^\| key \| type \|/ { on = 1; next } on && !/^\|/ { exit } on' "$doc" |
            sed -nE 's/^\| `([A-Za-z_]+)` \|.*/\1/p')
if [ "$engine_order" != "$doc_order" ]; then
    echo "the keys table of $doc is not in the order the engine reads the keys:"
    echo "engine:" $engine_order
    echo "doc:   " $doc_order
    fail=1
fi
exit $fail
