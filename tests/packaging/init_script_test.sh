# The OpenWrt init script and the Debian maintainer scripts are valid shell,
# and the init script asks procd for the right command, respawning and time
# to stop.
source "$(dirname "$0")/lib.sh"

init="$source_dir/packaging/openwrt/quillmarsh.init"
for script in "$init" "$source_dir"/packaging/debian/{postinst,prerm,postrm}; do
  sh -n "$script" || fail "sh -n $script"
done
# OpenWrt's shell is BusyBox ash.
if command -v busybox >/dev/null 2>&1; then
  busybox sh -n "$init" || fail "busybox sh -n $init"
fi

# procd's helpers replaced by ones that print what they are given.
params=$(sh -c '
  procd_open_instance() { :; }
  procd_close_instance() { :; }
  procd_set_param() { echo "$*"; }
  . "$1"
  [ "$USE_PROCD" = 1 ] || echo "no procd"
  start_service
' sh "$init")
grep -qx 'command /usr/bin/quillmarsh -config /etc/quillmarsh/app.yaml' <<<"$params" ||
  fail "wrong command: $params"
grep -q '^respawn' <<<"$params" || fail "no respawn: $params"
# The server stops the core and gives requests 5 s before it exits.
term_timeout=$(sed -n 's/^term_timeout //p' <<<"$params")
[ "${term_timeout:-0}" -ge 15 ] || fail "procd kills the server after ${term_timeout:-5} s"
grep -q 'no procd' <<<"$params" && fail "USE_PROCD is not set"
echo "init script: ok"
