# Shared by the packaging tests: each test script runs as
#   bash tests/packaging/NAME_test.sh SOURCE_DIR BUILD_DIR
# and works in a temporary folder that is removed when it ends.
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ctest counts exit status 77 as skipped (SKIP_RETURN_CODE).
readonly kSkip=77

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A missing tool skips the test on a developer's machine; under CI, where
# tools/install_deps.sh has run, it fails it.
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 && continue
    [ "${CI:-}" = true ] && fail "$tool is not installed (tools/install_deps.sh installs it)"
    echo "SKIP: $tool is not installed"
    exit $kSkip
  done
}

# Lists the files and links under a folder, relative to it, sorted.
list_tree() {
  (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
}
