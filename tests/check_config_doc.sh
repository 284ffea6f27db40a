#!/bin/sh
# docs/config.md lists every key of Cfg that the engine reads: each key named
# in a cfg_get_* or pool size call of src/ must start a row of its tables, and
# every row must name a key the engine reads.
#
# usage: check_config_doc.sh SRC_DIR CONFIG_MD
set -u
src=$1 doc=$2
read=$(grep -ohE 'cfg_get_[a-z_]+\("[A-Za-z_]+"|get_poolsize\([A-Za-z_]+, [A-Za-z_]+, "[a-z]+"' "$src"/*.cpp |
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
exit $fail
