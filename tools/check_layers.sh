#!/usr/bin/env bash
# Checks that every library under src/ includes only headers of its own folder
# and of the folders below it. The table is the layering of docs/design.md:
# a folder missing from it fails the check, so a new library must be placed.
set -euo pipefail

src="${1:-$(dirname "$0")/../src}"

declare -A allowed=(
  [common]=""
  [config]="common"
  [asio]=""
  [http]="common asio"
  [routing]="common"
  [netinfo]="common config asio"
  [convert]="common config asio"
  [files]="common config"
  [core]="common config asio routing"
  [subscriptions]="common config asio routing core files convert"
  [api]="common config asio http routing core files convert netinfo subscriptions"
  [web]="common asio http"
  [app]="common config asio http routing core files convert netinfo subscriptions api web"
)

status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [[ ! -v allowed[$folder] ]]; then
    echo "src/$folder: not in the layer table of tools/check_layers.sh"
    status=1
    continue
  fi
  while IFS=: read -r file line include; do
    target=$(sed -E 's/.*#include "([a-z_0-9]+)\/.*/\1/' <<<"$include")
    [[ "$target" == "$folder" ]] && continue
    # Only folders of ours are layered; "nlohmann/json.hpp" and the like are not.
    [[ -d "$src/$target" ]] || continue
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "${file#"$src"/}:$line: src/$folder may not include $target/ headers"
      status=1
    fi
  done < <(grep -rnE '^\s*#\s*include\s+"[a-z_0-9]+/' "$dir" --include='*.h' --include='*.cpp' --include='*.hpp' || true)
done
# Outside src/core, the core is started, stopped and restarted only through
# core::CoreGate, which runs those operations one at a time and refuses them
# once shutdown has begun.
while IFS= read -r hit; do
  echo "${hit#"$src"/}: start, stop and restart the core through core::CoreGate"
  status=1
done < <(grep -rnE '[mM]ihomoService_?(\.|->)(Start|Stop|Restart|RestoreState)\(' "$src" \
           --include='*.h' --include='*.cpp' | grep -v "^$src/core/" || true)
[[ $status -eq 0 ]] && echo "layers ok"
exit $status
