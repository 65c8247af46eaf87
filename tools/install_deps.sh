#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, `make run` and
# `make deb` need (systemd and busybox for the packaging tests).
# Packages already present are left alone, so a second run costs one dpkg query.
# With --fuzz it also installs the libFuzzer runtime for the targets under fuzz/,
# with --bench the load generator and the anchors of `make bench`, with
# --cross <arch> Debian's cross compiler for that architecture, qemu-user and
# mmdebstrap (which tools/cross_sysroot.sh uses for the target's libraries).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libnftnl-dev libmnl-dev libnl-3-dev libnl-route-3-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev libsodium-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nftables iproute2 procps curl
  chromium gzip
  systemd init-system-helpers dpkg-dev busybox
)
# Node and npm build the dashboard and check the API document. A Node installed from elsewhere
# (which brings its own npm) is used as it is; otherwise Debian's packages.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --fuzz) packages+=(libclang-rt-14-dev) ;;
    --bench) packages+=(wrk nginx-light jq binutils tar) ;;
    --cross)
      case "${2:-}" in
        mipsel | arm64 | s390x) packages+=("crossbuild-essential-$2" qemu-user-static mmdebstrap binutils) ;;
        *) echo "install_deps.sh: --cross takes mipsel, arm64 or s390x, not '${2:-}'" >&2; exit 2 ;;
      esac
      shift ;;
    *) echo "install_deps.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
