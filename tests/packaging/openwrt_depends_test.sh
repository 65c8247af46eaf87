# The OpenWrt package's DEPENDS cover every library the built executable
# needs, and the check that says so fails when a package or a table row is
# missing.
source "$(dirname "$0")/lib.sh"
need readelf

check="$source_dir/tools/check_openwrt_depends.sh"
exe="$build_dir/quillmarsh"
[ -x "$exe" ] || fail "$exe is not built"
bash "$check" "$exe" "$source_dir" || fail "the OpenWrt package misses a library"

# A copy of the packaging folder with one thing taken away at a time.
broken() {
  rm -rf "$work/src"
  mkdir -p "$work/src/packaging"
  cp -r "$source_dir/packaging/openwrt" "$work/src/packaging/"
}
expect_refusal() {
  local what=$1 wanted=$2 output
  if output=$(bash "$check" "$exe" "$work/src" 2>&1); then
    fail "$what: the check passed"
  fi
  grep -q -- "$wanted" <<<"$output" || fail "$what: no '$wanted' in: $output"
}

broken
sed -i 's/ +libarchive / /' "$work/src/packaging/openwrt/Makefile"
expect_refusal "a package left out of DEPENDS" "libarchive.so.13: its package libarchive is missing"

broken
sed -i '/^libsodium/d' "$work/src/packaging/openwrt/libraries.txt"
expect_refusal "a library the table does not know" "libsodium.so.23: not in"

echo "openwrt depends: ok"
