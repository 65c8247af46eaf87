#!/usr/bin/env bash
# `make bench`: measures the built server against its anchors in one run and
# prints one line per figure: name, our value, the anchor's value, the ratio,
# the target and whether it is met. Every load goes to loopback, is bounded
# in time and stops by itself; the routing bench runs in a network namespace
# of its own. bench/README.md explains each figure.
#
#   bash bench/run.sh BUILD_DIR
#
# BENCH_SECONDS (10) is the length of each load, BENCH_ROUNDS (3) the number
# of interleaved rounds of the main load; BENCH_ONLY=http,memory,startup,
# size,routing,files picks some of the groups.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-bench}")
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
only=${BENCH_ONLY:-http,memory,startup,size,routing,files}
server_bin=${QM_SERVER:-$build/quillmarsh}
probe="$build/bench/bench_http_probe"

work=$(mktemp -d /tmp/quillmarsh-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

results="$build/bench-results.txt"
: > "$results"
wants() { [[ ",$only," == *",$1,"* ]]; }

# One figure: name, ours, anchor (or -), unit, target text, and the test:
# "le R" (ratio ours/anchor at most R), "ge R" (at least R), "max V" (ours
# at most V), or "-" (reported only).
figure() {
  local name=$1 ours=$2 anchor=$3 unit=$4 target=$5 test=$6
  local ratio="-" met="-"
  if [ "$anchor" != "-" ] && [ "$ours" != "-" ]; then
    ratio=$(awk -v a="$ours" -v b="$anchor" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }')
  fi
  case "$test" in
    le\ *) [ "$ratio" != "-" ] && met=$(awk -v r="$ratio" -v t="${test#le }" 'BEGIN { print (r <= t) ? "met" : "NOT MET" }') ;;
    ge\ *) [ "$ratio" != "-" ] && met=$(awk -v r="$ratio" -v t="${test#ge }" 'BEGIN { print (r >= t) ? "met" : "NOT MET" }') ;;
    max\ *) [ "$ours" != "-" ] && met=$(awk -v o="$ours" -v t="${test#max }" 'BEGIN { print (o <= t) ? "met" : "NOT MET" }') ;;
  esac
  local line
  line=$(printf "%-40s %12s %12s %-5s %7s  %-22s %s" "$name" "$ours" "$anchor" "$unit" "$ratio" "$target" "$met")
  echo "$line" | tee -a "$results"
}

free_port() { "$probe" port; }

wait_port() {
  for _ in $(seq 1 500); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.01
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# CPU time in clock ticks of the processes given (all their threads).
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Rss, Pss and Private_Dirty of a process in KiB: "rss pss dirty".
smaps() {
  awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_Dirty:/ { d = $2 } END { print r, p, d }' \
    "/proc/$1/smaps_rollup"
}

# ---- The server and nginx on loopback -----------------------------------

password='bench-password-1'
qm_port=$(free_port)
qm_dir="$work/qm"
start_server() {
  mkdir -p "$qm_dir/core"
  cat > "$qm_dir/app.yaml" <<YAML
server:
  port: "$qm_port"
  host: 127.0.0.1
  mode: release
mihomo:
  core_path: /bin/false
  config_path: $qm_dir/core/config.yaml
  working_dir: $qm_dir/core
  auto_start: false
  log_file: $qm_dir/core/mihomo.log
  routing:
    tcp: disable
    udp: disable
logging:
  level: info
  file: $qm_dir/quillmarsh.log
api:
  enable_swagger: true
YAML
  chmod 600 "$qm_dir/app.yaml"
  echo "$password" | "$server_bin" -c "$qm_dir/app.yaml" -set-password >/dev/null
  "$server_bin" -c "$qm_dir/app.yaml" > "$qm_dir/access.log" 2>&1 &
  qm_pid=$!
  pids+=("$qm_pid")
  wait_port "$qm_port"
  token=$(curl -s -X POST "http://127.0.0.1:$qm_port/api/v1/auth/login" -d "{\"password\":\"$password\"}" |
          jq -r .data.token)
  [ -n "$token" ] && [ "$token" != null ] || { echo "could not sign in" >&2; exit 1; }
}

status_url() { echo "http://127.0.0.1:$1/api/v1/mihomo/status"; }

ngx_port=$(free_port)
ngx_dir="$work/nginx"
start_nginx() {
  local body
  body=$(curl -s -H "Authorization: Bearer $token" "$(status_url "$qm_port")")
  mkdir -p "$ngx_dir"
  # The same bytes, answered from memory, and the same bare 401; an access
  # line per request, like ours.
  cat > "$ngx_dir/nginx.conf" <<NGINX
worker_processes 2;
pid $ngx_dir/nginx.pid;
error_log $ngx_dir/error.log;
user root;
events { worker_connections 4096; }
http {
  access_log $ngx_dir/access.log;
  client_body_temp_path $ngx_dir/body;
  proxy_temp_path $ngx_dir/proxy;
  fastcgi_temp_path $ngx_dir/fastcgi;
  uwsgi_temp_path $ngx_dir/uwsgi;
  scgi_temp_path $ngx_dir/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ngx_port;
    server_tokens off;
    location = /api/v1/mihomo/status {
      if (\$http_authorization = "") { return 401 '{"error":"unauthorized"}'; }
      default_type "application/json; charset=utf-8";
      return 200 '$body';
    }
    location / { return 200 'ok'; }
  }
}
NGINX
  nginx -c "$ngx_dir/nginx.conf" -g 'daemon off;' &
  ngx_pid=$!
  pids+=("$ngx_pid")
  wait_port "$ngx_port"
}

ngx_pids() { echo "$ngx_pid" $(pgrep -P "$ngx_pid" || true); }

# One wrk load: "rps p99_us cpu_us_per_request errors" for the processes given.
# Arguments: url connections seconds keepalive(1/0) auth(1/0) pids...
load() {
  local url=$1 conns=$2 secs=$3 keep=$4 auth=$5
  shift 5
  local threads=2
  [ "$conns" -lt 2 ] && threads=1
  local args=(-t"$threads" -c"$conns" -d"${secs}s" --latency)
  [ "$auth" = 1 ] && args+=(-H "Authorization: Bearer $token")
  [ "$keep" = 0 ] && args+=(-H "Connection: close")
  local before after out
  before=$(cpu_ticks "$@")
  out=$(wrk "${args[@]}" "$url")
  after=$(cpu_ticks "$@")
  local hz
  hz=$(getconf CLK_TCK)
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$hz" '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1e6; return v }
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = us($2) }
    /requests in/ { n = $1 }
    /Non-2xx or 3xx/ { bad += $NF }
    /Socket errors:/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
    END { printf "%.0f %.0f %.1f %d\n", rps, p99, n ? ticks / hz * 1e6 / n : 0, bad }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

bench_http() {
  local q n
  q=$(status_url "$qm_port")
  n=$(status_url "$ngx_port")
  # Warm both up.
  load "$q" 16 1 1 1 "$qm_pid" >/dev/null
  load "$n" 16 1 1 1 $(ngx_pids) >/dev/null
  : > "$work/q64" && : > "$work/n64"
  for _ in $(seq 1 "$rounds"); do
    load "$q" 64 "$seconds" 1 1 "$qm_pid" >> "$work/q64"
    load "$n" 64 "$seconds" 1 1 $(ngx_pids) >> "$work/n64"
  done
  local qr nr
  figure "status 64 keep-alive: requests/s" "$(cut -d' ' -f1 "$work/q64" | median)" \
    "$(cut -d' ' -f1 "$work/n64" | median)" "req/s" ">= 0.7 x nginx" "ge 0.7"
  figure "status 64 keep-alive: p99 latency" "$(cut -d' ' -f2 "$work/q64" | median)" \
    "$(cut -d' ' -f2 "$work/n64" | median)" "us" "<= 1.5 x nginx" "le 1.5"
  figure "status 64 keep-alive: CPU per request" "$(cut -d' ' -f3 "$work/q64" | median)" \
    "$(cut -d' ' -f3 "$work/n64" | median)" "us" "<= 2 x nginx" "le 2"
  figure "status 64 keep-alive: errors" "$(awk '{ s += $4 } END { print s }' "$work/q64")" \
    "$(awk '{ s += $4 } END { print s }' "$work/n64")" "" "0" "max 0"
  local conns keep label
  for spec in "1 1" "16 1" "16 0"; do
    read -r conns keep <<< "$spec"
    label="$conns keep-alive"
    [ "$keep" = 0 ] && label="$conns keep-alive off"
    # Without keep-alive every request takes a port: short loads, so that
    # loopback's ports are not used up.
    local secs=$seconds
    [ "$keep" = 0 ] && secs=3
    qr=$(load "$q" "$conns" "$secs" "$keep" 1 "$qm_pid")
    nr=$(load "$n" "$conns" "$secs" "$keep" 1 $(ngx_pids))
    figure "status $label: requests/s" "${qr%% *}" "${nr%% *}" "req/s" "reported" "-"
    figure "status $label: CPU per request" "$(echo "$qr" | cut -d' ' -f3)" "$(echo "$nr" | cut -d' ' -f3)" \
      "us" "reported" "-"
  done
  # The refusal without a token.
  qr=$(load "$q" 64 "$seconds" 1 0 "$qm_pid")
  nr=$(load "$n" 64 "$seconds" 1 0 $(ngx_pids))
  figure "401 64 keep-alive: requests/s" "${qr%% *}" "${nr%% *}" "req/s" "reported" "-"
  figure "401 64 keep-alive: CPU per request" "$(echo "$qr" | cut -d' ' -f3)" "$(echo "$nr" | cut -d' ' -f3)" \
    "us" "reported" "-"
}

bench_memory() {
  local q rss pss dirty idle_dirty
  q=$(status_url "$qm_port")
  sleep 1
  read -r rss pss dirty < <(smaps "$qm_pid")
  idle_dirty=$dirty
  figure "memory idle: resident" "$rss" - KiB "reported" "-"
  figure "memory idle: proportional (PSS)" "$pss" - KiB "reported" "-"
  figure "memory idle: private dirty" "$dirty" - KiB "<= 2048 KiB" "max 2048"

  # Under the main load: the highest private dirty seen while it runs.
  wrk -t2 -c64 -d"${seconds}s" -H "Authorization: Bearer $token" "$q" > /dev/null &
  local wrk_pid=$! peak="0 0 0"
  while kill -0 "$wrk_pid" 2>/dev/null; do
    read -r rss pss dirty < <(smaps "$qm_pid")
    [ "$dirty" -gt "$(echo "$peak" | cut -d' ' -f3)" ] && peak="$rss $pss $dirty"
    sleep 0.2
  done
  wait "$wrk_pid" || true
  read -r rss pss dirty <<< "$peak"
  figure "memory under load: resident" "$rss" - KiB "reported" "-"
  figure "memory under load: proportional (PSS)" "$pss" - KiB "reported" "-"
  figure "memory under load: private dirty" "$dirty" - KiB "<= 4096 KiB" "max 4096"

  # 200 open log streams.
  local before fifo="$work/streams.in"
  sleep 1
  read -r _ _ before < <(smaps "$qm_pid")
  mkfifo "$fifo"
  "$probe" streams "$qm_port" 200 "$token" /api/v1/app/logs 60 < "$fifo" > "$work/streams.out" &
  local probe_pid=$!
  exec 7> "$fifo"
  for _ in $(seq 1 500); do grep -q '^open' "$work/streams.out" 2>/dev/null && break; sleep 0.02; done
  sleep 1
  read -r rss pss dirty < <(smaps "$qm_pid")
  exec 7>&-
  wait "$probe_pid" || true
  figure "memory 200 log streams: resident" "$rss" - KiB "reported" "-"
  figure "memory 200 log streams: private dirty" "$dirty" - KiB "reported" "-"
  figure "memory per open stream" "$(( (dirty - before) / 200 ))" - KiB "<= 20 KiB" "max 20"

  # 30 wrong sign-ins in a row, from rotating loopback addresses so that
  # the per-client throttle lets them reach the password check.
  sleep 1
  read -r _ _ before < <(smaps "$qm_pid")
  local i peak_dirty=0
  for i in $(seq 1 30); do
    curl -s -o /dev/null --interface "127.0.$((i / 200)).$((i % 200 + 2))" \
      -X POST "http://127.0.0.1:$qm_port/api/v1/auth/login" -d '{"password":"wrong-password"}' &
  done
  while [ -n "$(jobs -rp | grep -v -e "^$qm_pid\$" -e "^$ngx_pid\$" || true)" ]; do
    read -r _ _ dirty < <(smaps "$qm_pid")
    [ "$dirty" -gt "$peak_dirty" ] && peak_dirty=$dirty
    sleep 0.05
  done
  figure "memory wrong sign-ins: peak private dirty" "$peak_dirty" - KiB "reported" "-"
  sleep 3
  read -r rss pss dirty < <(smaps "$qm_pid")
  figure "memory 3 s after 30 wrong sign-ins" "$dirty" "$before" KiB "<= before + 512 KiB" \
    "max $((before + 512))"
}

bench_startup() {
  local dir="$work/startup" port
  port=$(free_port)
  mkdir -p "$dir/core"
  sed -e "s/port: \"$qm_port\"/port: \"$port\"/" -e "s|$qm_dir|$dir|g" "$qm_dir/app.yaml" > "$dir/app.yaml"
  local ours anchor
  ours=$("$probe" startup "$port" 20 -- "$server_bin" -c "$dir/app.yaml" | awk '/^median/ { print $2 }')
  sed -e "s/listen 127.0.0.1:$ngx_port/listen 127.0.0.1:$port/" -e "s|$ngx_dir/nginx.pid|$dir/nginx.pid|" \
    "$ngx_dir/nginx.conf" > "$dir/nginx.conf"
  anchor=$("$probe" startup "$port" 20 -- "$(command -v nginx)" -c "$dir/nginx.conf" -g 'daemon off;' |
           awk '/^median/ { print $2 }')
  figure "start-up to first answer (median of 20)" "$ours" "$anchor" ms "<= 50 ms" "max 50"
}

bench_size() {
  local stripped="$work/quillmarsh.stripped" dash size without
  strip -o "$stripped" "$server_bin"
  size=$(stat -c %s "$stripped")
  # What the embedded dashboard adds: its files' bytes in the executable.
  dash=$(size -t "$build/libqm_dashboard_files.a" 2>/dev/null | awk '/TOTALS/ { print $4 }')
  without=$((size - ${dash:-0}))
  figure "stripped executable" "$((size / 1024))" - KiB "reported" "-"
  figure "stripped executable without dashboard" "$((without / 1024))" - KiB "reported" "-"
}

bench_routing() {
  local out="$work/routing.out" mode ours tools
  if [ "$(id -u)" -ne 0 ]; then
    echo "routing: skipped (needs root for its network namespace)"
    return
  fi
  "$build/bench/bench_routing_modes_bench" --benchmark_repetitions=5 > "$out" 2>&1 || true
  for mode in tproxy tun tun_fw4 redirect; do
    read -r ours tools < <(awk -v m="$mode" '$1 == m { print $5, $10 }' "$out") || true
    figure "routing cycle $mode (median of 5)" "${ours:--}" "${tools:--}" us "reported (nft + ip)" "-"
  done
  # From another program's removal to all of it back, while the core runs.
  for removal in table_deleted fw4_flushed ip_rule_deleted; do
    ours=$(awk -v r="$removal:" '$1 == "restore" && $2 == r { print $5 }' "$out")
    figure "routing restore, $removal (median)" "${ours:--}" - ms "<= 1000 ms" "max 1000"
  done
}

bench_files() {
  local out="$work/files.json"
  "$build/bench/bench_files_backup_bench" --benchmark_format=json > "$out" 2>/dev/null
  rate() { jq -r --arg n "$1" '.benchmarks[] | select(.name | startswith($n)) | .bytes_per_second / 1048576' "$out" |
           awk '{ printf "%.1f", $1 }'; }
  figure "backup throughput" "$(rate BM_Backup)" "$(rate BM_TarCreate)" MiB/s ">= 0.9 x tar -czf" "ge 0.9"
  figure "restore throughput" "$(rate BM_Restore)" "$(rate BM_TarExtract)" MiB/s ">= 0.9 x tar -xzf" "ge 0.9"

  # A 300 MiB upload through the real server: the server's private dirty
  # memory while it streams, against idle.
  local blob="$work/upload.bin" before peak=0 dirty
  head -c $((300 << 20)) /dev/urandom > "$blob"
  read -r _ _ before < <(smaps "$qm_pid")
  curl -s -o /dev/null -H "Authorization: Bearer $token" -F "file=@$blob;filename=big.yaml" \
    "http://127.0.0.1:$qm_port/api/v1/mihomo/proxy-providers/upload" &
  local curl_pid=$!
  while kill -0 "$curl_pid" 2>/dev/null; do
    read -r _ _ dirty < <(smaps "$qm_pid")
    [ "$dirty" -gt "$peak" ] && peak=$dirty
    sleep 0.05
  done
  wait "$curl_pid" || true
  rm -f "$blob"
  figure "300 MiB upload: peak private dirty" "$peak" "$before" KiB "<= idle + 4096 KiB" "max $((before + 4096))"
}

printf "%-40s %12s %12s %-5s %7s  %-22s %s\n" figure ours anchor unit ratio target met | tee -a "$results"
if wants http || wants memory || wants files || wants startup; then
  start_server
  start_nginx
fi
# Memory first, so that idle means idle.
wants memory && bench_memory
wants http && bench_http
wants startup && bench_startup
wants size && bench_size
wants files && bench_files
wants routing && bench_routing
echo "Results in $results ($(date -u '+%Y-%m-%d %H:%M UTC'))"
