#!/usr/bin/env bash
# Reports what the router build of the server costs on a flash: the stripped
# executable with and without the dashboard, the shared libraries it needs
# that an OpenWrt image does not already hold, and the largest contributors
# per object file.
#   tools/size_report.sh <build folder> <arch> [<sysroot>]
# The build folder is a QM_ROUTER_BUILD with QM_SIZE_REPORT (make size does
# it); the sysroot holds the target's libraries (/ for this machine's).
set -euo pipefail

build=${1:?usage: size_report.sh <build folder> <arch> [<sysroot>]}
arch=${2:?usage: size_report.sh <build folder> <arch> [<sysroot>]}
sysroot=${3:-/}
table=$(dirname "$0")/../packaging/openwrt/libraries.txt

bytes() { stat -c %s "$1"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }
row() { printf '  %-34s %10s  %s\n' "$1" "$2" "$3"; }

full=$(bytes "$build/quillmarsh")
bare=$(bytes "$build/quillmarsh_no_dashboard")
echo "Router build for $arch (-Os, link-time optimisation, unused sections dropped, stripped)"
row "quillmarsh" "$full" "$(mib "$full")"
row "quillmarsh without the dashboard" "$bare" "$(mib "$bare")"
row "the dashboard's share" "$((full - bare))" "$(mib $((full - bare)))"

echo
echo "Shared libraries it needs that an OpenWrt image with firewall4 lacks"
echo "(sizes of the Debian 12 builds in $sysroot; OpenWrt's own are often smaller):"
total=0
for lib in $(readelf -d "$build/quillmarsh" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  read -r package image < <(awk -v lib="$lib" '$1 == lib { print $2, $3 }' "$table")
  [ "${image:-}" = base ] || [ "${image:-}" = default ] && continue
  file=$(find "$sysroot/lib" "$sysroot/usr/lib" -name "$lib" \( -type f -o -type l \) 2>/dev/null | head -n 1)
  size=0
  [ -n "$file" ] && size=$(stat -L -c %s "$file")
  total=$((total + size))
  row "$lib (${package:-unknown})" "$size" "$(mib "$size")"
done
row "together" "$total" "$(mib "$total")"

echo
echo "Largest contributors, per object file, from the linker's map of the same"
echo "build linked without link-time optimisation (code, read-only data, data):"
awk '
  /^Linker script and memory map/ { mapped = 1; next }
  !mapped { next }
  # An output section: remember whether it takes flash space.
  /^\.[^ ]/ {
    out = $1
    flash = (out !~ /^\.(t|s)?bss/ && out !~ /^\.(comment|debug|note\.gnu\.gold)/)
    # What the linker makes itself, which its map files under the first object.
    made = (out ~ /^\.(interp|note|hash|gnu\.hash|dynsym|dynstr|gnu\.version|rela?\.|dynamic|got|plt|MIPS\.|eh_frame_hdr)/)
  }
  # An input section, on one line or with its numbers on the next.
  /^ \.[^ ]+$/ { pending = 1; next }
  pending && /^ +0x[0-9a-f]+ +0x[0-9a-f]+ / { pending = 0; add($2, $3); next }
  /^ \.[^ ]+ +0x[0-9a-f]+ +0x[0-9a-f]+ / { pending = 0; add($3, $4); next }
  { pending = 0 }
  function hex(text,   i, n) {
    n = 0
    for (i = 3; i <= length(text); i++) n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
    return n
  }
  function add(size, file) {
    if (!flash) return
    n = hex(size)
    sub(/.*\//, "", file)
    if (made) file = "(the linker: dynamic symbols, relocations, GOT, stubs)"
    sizes[file] += n
    sum += n
  }
  END {
    for (f in sizes) printf "%d %s\n", sizes[f], f
    printf "%d (all object files)\n", sum
  }
' "$build/quillmarsh.map" | sort -rn | head -n 26 | awk '{ printf "  %10d  %s\n", $1, substr($0, index($0, " ") + 1) }'
