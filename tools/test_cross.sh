#!/usr/bin/env bash
# Runs a cross build's C++ suites under qemu-user and says what it left out.
#   tools/test_cross.sh <arch> <build folder> <sysroot>
# The test binaries run through the build's emulator (qemu with the sysroot
# as its library root). Tests that start a target executable as a child (the
# core test double, the server itself) need the kernel to hand such files to
# qemu: this registers qemu with binfmt_misc when it may, and otherwise
# leaves those suites out.
set -euo pipefail

arch=${1:?usage: test_cross.sh <arch> <build folder> <sysroot>}
build=${2:?usage: test_cross.sh <arch> <build folder> <sysroot>}
sysroot=$(realpath "${3:?usage: test_cross.sh <arch> <build folder> <sysroot>}")

case "$arch" in
  mipsel) qemu=mipsel ;;
  arm64) qemu=aarch64 ;;
  s390x) qemu=s390x ;;
  *) echo "test_cross.sh: unknown architecture $arch" >&2; exit 2 ;;
esac

# True when executing a $arch file runs it under qemu.
binfmt_ready() {
  local entry=/proc/sys/fs/binfmt_misc/qemu-$qemu
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || return 1
  fi
  if [ ! -e "$entry" ]; then
    local conf=/usr/lib/binfmt.d/qemu-$qemu.conf
    [ -r "$conf" ] && [ -w /proc/sys/fs/binfmt_misc/register ] || return 1
    grep -v '^#' "$conf" > /proc/sys/fs/binfmt_misc/register 2>/dev/null || return 1
  fi
  grep -qx enabled "$entry" 2>/dev/null
}

# Left out everywhere, as "pattern|reason".
left_out=(
  "_NOT_BUILT$|not built for this architecture"
  "^(NftablesServiceTest|NftablesServiceOrderTest|Families/TproxyTrafficTest|RouterTrafficTest|TunServiceTest|RoutingWatchTest|BypassTrafficTest|KernelInspectorTest|CoreLifecycleTest)\\.|need a network namespace and the kernel's nftables netlink family, which qemu-user does not pass on"
  "^(NftBatchSize|NftSteps|TproxyBatch)\\.|open an nftables netlink socket to queue a batch (netlink_tests checks the same messages byte by byte)"
  "^(ConfigGuardTest|CoreDoubleTest|MihomoServiceTest|StalledCoreTest)\\.|^FilesApi\\.(CoreRestartsOnlyForTheActiveConfigWithAutoRestartWhileRunning|RestartFailureAfterChoosingTheActiveFile)$|^MihomoApi\\.StartFailureIsReportedWithTheSupervisorsText$|give the core test double limits of a few hundred milliseconds, which an emulated start misses, or read /proc/PID/exe, which names qemu under emulation"
  "^CoreProcess\\.BothWaysOfSpawningStartTheChildAlike$|expects posix_spawn to report a failed exec, which it cannot under qemu-user: the emulated child is a fork, not a vfork"
  "^StreamHandlerTest\\.CoreStreamsReportAnUnusableController$|reads a refused connection's error from the socket, which qemu-user passes on untranslated (111, where MIPS says 146)"
  "^(browser|web|docs|packaging)\\.|^check_layers$|not C++ suites: they run on the host in make test"
)
export QEMU_LD_PREFIX=$sysroot
labels_out=""
if binfmt_ready; then
  echo "qemu-$qemu is registered with binfmt_misc: suites that start target executables run too"
else
  # Whole binaries, by label: each has suites that start the double or the server.
  labels_out="^(core|api|e2e|docs|subscriptions)$"
  echo "Left out: the suites of $labels_out: they start $arch executables as children, which needs qemu registered with binfmt_misc (not permitted here)"
fi

exclude=""
echo "Left out:"
for item in "${left_out[@]}"; do
  pattern=${item%|*}
  reason=${item##*|}
  count=$(ctest --test-dir "$build" -N -R "$pattern" | sed -n 's/^Total Tests: //p')
  echo "  ${count:-0} tests ($pattern): $reason"
  exclude+="${exclude:+|}$pattern"
done

# The OpenWrt package names every library this build of the server needs.
if [ -x "$build/quillmarsh" ]; then
  bash "$(dirname "$0")/check_openwrt_depends.sh" "$build/quillmarsh"
fi
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-$(nproc)}" -E "$exclude" ${labels_out:+-LE "$labels_out"}
