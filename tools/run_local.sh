#!/usr/bin/env bash
# Starts the server on a local configuration under .run/, created on the
# first run: loopback only, port 8080, both routing modes off, and the real
# core when `mihomo` is on PATH, else the project's core test double.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
run_dir="$PWD/.run"
config="$run_dir/app.yaml"

if [ ! -f "$config" ]; then
  mkdir -p "$run_dir/core/configs"
  if core=$(command -v mihomo); then
    echo "Using the Mihomo core at $core"
  else
    core="$PWD/$build_dir/mihomo_double"
    echo "No mihomo on PATH: using the core test double at $core"
  fi
  secret=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  cat > "$run_dir/core/configs/config.yaml" <<YAML
mixed-port: 7890
external-controller: 127.0.0.1:9090
secret: "$secret"
tun:
  enable: false
  stack: system
proxies: []
rules:
  - MATCH,DIRECT
YAML
  cat > "$config" <<YAML
server:
  port: "8080"
  host: 127.0.0.1
  mode: release
mihomo:
  core_path: $core
  config_path: $run_dir/core/configs/config.yaml
  working_dir: $run_dir/core
  auto_restart: true
  auto_start: false
  log_file: $run_dir/core/mihomo.log
  api_url: ""
  api_secret: ""
  routing:
    tcp: disable
    udp: disable
    tun_device: Meta
logging:
  level: info
  file: $run_dir/quillmarsh.log
  max_size: 100
  max_backups: 3
  max_age: 28
api:
  rate_limit: 100
  timeout: 30
  enable_swagger: true
  cors:
    enabled: false
    allowed_origins: []
    allowed_methods: []
    allowed_headers: []
    expose_headers: []
    allow_credentials: false
    max_age: 0
  password_hash: ""
YAML
  echo "Created $config"
fi

if ! grep -q 'password_hash: "\?\$argon2' "$config"; then
  echo "No password is set yet. Set one with"
  echo "  curl -X POST http://127.0.0.1:8080/api/v1/auth/setup -d '{\"password\":\"<at least 8 characters>\"}'"
  echo "or, with the server stopped: $build_dir/quillmarsh -c $config -set-password"
fi
exec "$build_dir/quillmarsh" -c "$config"
