#!/usr/bin/env bash
# Checks that the OpenWrt package lists every library the executable needs:
# each DT_NEEDED entry is looked up in packaging/openwrt/libraries.txt and its
# package must be in the DEPENDS (but for what OpenWrt gives every package) of packaging/openwrt/Makefile. A library
# missing from the table fails too, so a new dependency is never forgotten.
#   tools/check_openwrt_depends.sh <executable> [<source folder>]
set -euo pipefail

exe=${1:?usage: check_openwrt_depends.sh <executable> [<source folder>]}
src=${2:-$(dirname "$0")/..}
table=$src/packaging/openwrt/libraries.txt
makefile=$src/packaging/openwrt/Makefile

# The DEPENDS value with its continuation lines, as "+name" words.
depends=$(sed -n '/^[[:space:]]*DEPENDS:=/,/[^\\]$/p' "$makefile" | tr -d '\\' | sed 's/DEPENDS:=//')
needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || { echo "check_openwrt_depends: $exe names no shared libraries" >&2; exit 1; }

status=0
for lib in $needed; do
  package=$(awk -v lib="$lib" '$1 == lib { print $2 }' "$table")
  image=$(awk -v lib="$lib" '$1 == lib { print $3 }' "$table")
  if [ -z "$package" ]; then
    echo "$lib: not in $table; add it with its OpenWrt package" >&2
    status=1
  elif [ "$image" != base ] && ! grep -qw -- "+$package" <<<"$depends"; then
    echo "$lib: its package $package is missing from DEPENDS in $makefile" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "OpenWrt DEPENDS cover the $(wc -w <<<"$needed") libraries $(basename "$exe") needs"
exit $status
