#!/usr/bin/env bash
# Makes the folder of a target architecture's libraries and headers that a
# cross build compiles against and qemu-user runs with: Debian 12's packages
# for that architecture, unpacked (no package scripts run) by mmdebstrap.
# The host's own packages are not touched, so the target's versions need not
# match the host's (Debian's security archive has no mipsel).
#   tools/cross_sysroot.sh <mipsel|arm64|s390x> <folder>
# A folder made from the same package list is kept as it is.
set -euo pipefail

arch=${1:?usage: cross_sysroot.sh <arch> <folder>}
root=${2:?usage: cross_sysroot.sh <arch> <folder>}

packages=(
  libc6-dev libstdc++-12-dev
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libnftnl-dev libmnl-dev libnl-3-dev libnl-route-3-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev libsodium-dev zlib1g-dev
  libgtest-dev libgmock-dev
)
# The second word changes when the way the folder is made does.
want="$arch 3 ${packages[*]}"
if [ -f "$root/.packages" ] && [ "$(cat "$root/.packages")" = "$want" ]; then
  exit 0
fi

rm -rf "$root"
mkdir -p "$(dirname "$root")"
include=$(IFS=,; echo "${packages[*]}")
echo "Unpacking the $arch libraries into $root"
mmdebstrap --quiet --variant=extract --architectures="$arch" --include="$include" \
  bookworm "$root" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main"
# qemu looks up every path in the sysroot first: only the libraries stay, so
# /dev, /etc and /tmp are the machine's own for the programs it runs.
find "$root" -mindepth 1 -maxdepth 1 ! -name usr ! -name 'lib*' -exec rm -rf {} +
# Links that name an absolute path (libz.so -> /lib/...) point into the
# sysroot instead, or the linker would take the static library.
find "$root" -type l -lname '/*' | while read -r link; do
  ln -sfr "$root$(readlink "$link")" "$link"
done
echo "$want" > "$root/.packages"
