# `cmake --install` into a DESTDIR puts the executable and the systemd unit
# there and nothing else; the unit names the executable where it went.
source "$(dirname "$0")/lib.sh"
need cmake

root="$work/root"
DESTDIR="$root" cmake --install "$build_dir" --prefix /usr >/dev/null
expected="usr/bin/quillmarsh
usr/lib/systemd/system/quillmarsh.service"
actual=$(list_tree "$root")
[ "$actual" = "$expected" ] || fail "installed files:
$actual
expected:
$expected"
[ -x "$root/usr/bin/quillmarsh" ] || fail "usr/bin/quillmarsh is not executable"
"$root/usr/bin/quillmarsh" -h >/dev/null 2>&1 || fail "the installed executable does not run"
grep -qx 'ExecStart=/usr/bin/quillmarsh -config /etc/quillmarsh/app.yaml' \
  "$root/usr/lib/systemd/system/quillmarsh.service" || fail "the unit does not start /usr/bin/quillmarsh"

# Another prefix: the unit follows the executable.
cmake --install "$build_dir" --prefix "$work/opt" >/dev/null
grep -qx "ExecStart=$work/opt/bin/quillmarsh -config /etc/quillmarsh/app.yaml" \
  "$work/opt/lib/systemd/system/quillmarsh.service" || fail "the unit does not follow the prefix"
echo "install layout: ok"
