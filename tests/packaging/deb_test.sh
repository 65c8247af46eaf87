# The Debian package of this build: its files and control fields, then an
# install, a removal and a purge with dpkg in a throw-away root. Removal
# keeps the configuration; the unit is enabled on install.
source "$(dirname "$0")/lib.sh"
need cpack dpkg dpkg-deb dpkg-shlibdeps deb-systemd-helper objdump

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
deb=$(find "$work/out" -maxdepth 1 -name 'quillmarsh_*.deb')
[ -f "$deb" ] || fail "no quillmarsh_*.deb in $(ls "$work/out")"

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected="./usr/bin/quillmarsh
./usr/lib/systemd/system/quillmarsh.service"
[ "$contents" = "$expected" ] || fail "package files:
$contents"
# Every shared library the executable needs comes from a package it depends on.
depends=$(dpkg-deb -f "$deb" Depends)
for soname in $(objdump -p "$build_dir/quillmarsh" | awk '$1 == "NEEDED" { print $2 }'); do
  # awk reads to the end: leaving early would kill ldconfig with SIGPIPE, which pipefail reports.
  path=$(ldconfig -p | awk -v s="$soname" '$1 == s && !found { print $NF; found = 1 }')
  package=$(dpkg -S "$(realpath "$path")" 2>/dev/null | awk -F: 'NR == 1 { print $1 }') || true
  [ -n "$package" ] || package=$(dpkg -S "$path" | awk -F: 'NR == 1 { print $1 }')
  grep -q "\b$package\b" <<<"$depends" || fail "Depends lacks $package for $soname: $depends"
done

# A root that dpkg can install into. The maintainer scripts run outside it
# (there is no shell inside), with DPKG_ROOT naming it: they must stay in it.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() {
  dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends \
    --force-not-root "$@" >>"$work/dpkg.log" 2>&1 || fail "dpkg $*: $(cat "$work/dpkg.log")"
}

dpkg_root -i "$deb"
[ -x "$root/usr/bin/quillmarsh" ] || fail "no executable after install"
grep -qx 'ExecStart=/usr/bin/quillmarsh -config /etc/quillmarsh/app.yaml' \
  "$root/usr/lib/systemd/system/quillmarsh.service" || fail "the packed unit does not start /usr/bin/quillmarsh"
wants="$root/etc/systemd/system/multi-user.target.wants/quillmarsh.service"
[ -L "$wants" ] || fail "the unit is not enabled: $(list_tree "$root/etc")"
[ "$(readlink "$wants")" = /usr/lib/systemd/system/quillmarsh.service ] ||
  fail "the unit is enabled as $(readlink "$wants")"

# What the server writes at run time: its configuration and the core's files.
mkdir -p "$root/etc/quillmarsh/configs"
echo 'server: {}' >"$root/etc/quillmarsh/app.yaml"
echo 'proxies: []' >"$root/etc/quillmarsh/configs/config.yaml"

dpkg_root -r quillmarsh
[ ! -e "$root/usr/bin/quillmarsh" ] || fail "the executable is still there after removal"
[ ! -e "$root/usr/lib/systemd/system/quillmarsh.service" ] || fail "the unit is still there after removal"
[ "$(cat "$root/etc/quillmarsh/app.yaml")" = 'server: {}' ] || fail "removal lost the configuration"

dpkg_root -P quillmarsh
[ ! -e "$root/etc/quillmarsh/app.yaml" ] || fail "purging kept the server's configuration"
[ -f "$root/etc/quillmarsh/configs/config.yaml" ] || fail "purging removed the core's files"
[ ! -e "$wants" ] || fail "purging left the unit enabled"
echo "deb: ok ($(basename "$deb"))"
