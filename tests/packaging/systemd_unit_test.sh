# The installed unit passes `systemd-analyze verify` without a remark, and
# its exposure as `systemd-analyze security` rates it stays low.
source "$(dirname "$0")/lib.sh"
need cmake systemd-analyze

# Installed under a temporary prefix, so that the executable the unit names
# exists: verify checks it.
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
unit="$work/prefix/lib/systemd/system/quillmarsh.service"
remarks=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $remarks"
[ -z "$remarks" ] || fail "systemd-analyze verify remarks: $remarks"

# Above this the unit has lost some of its limits.
max_exposure=3.5
report=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) ||
  fail "systemd-analyze security: $report"
exposure=$(sed -n 's/.*Overall exposure level for quillmarsh.service: \([0-9.]*\).*/\1/p' <<<"$report")
[ -n "$exposure" ] || fail "no exposure level in: $report"
echo "systemd-analyze security: exposure level $exposure"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
  fail "exposure level $exposure is above $max_exposure:
$report"
