#!/usr/bin/env bash
# Installs what is needed, builds the daemon and runs it in the foreground on this host with
# plain HTTP on port 7778 and debug logging. Extra arguments go to the daemon.
# On a host without systemd, a local socket stands in for systemd's readiness socket.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
ninja -C build plimo-launcher

# The key pair is loaded even with TLS off: make a self-signed one for a first run.
tls_dir=/etc/plimo-launcher/tls
if [ ! -f "$tls_dir/server.crt" ] || [ ! -f "$tls_dir/server.key" ]; then
  install -d -m 0700 "$tls_dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tls_dir/server.key" -out "$tls_dir/server.crt" -days 365 -subj /CN=localhost
  chmod 0600 "$tls_dir/server.key"
fi
if [ ! -f /etc/pam.d/plimo-service ] && [ -f packaging/pam/plimo-service ]; then
  install -m 0644 packaging/pam/plimo-service /etc/pam.d/plimo-service
fi

# The network worker's account and its empty root.
bash scripts/worker-account.sh

if [ -z "${NOTIFY_SOCKET:-}" ]; then
  notify_dir=$(mktemp -d)
  export NOTIFY_SOCKET="$notify_dir/notify"
  socat -u "UNIX-RECV:$NOTIFY_SOCKET" STDOUT >/dev/null &
  trap 'kill $! 2>/dev/null; rm -rf "$notify_dir"' EXIT
  for _ in $(seq 50); do [ -S "$NOTIFY_SOCKET" ] && break; sleep 0.1; done
fi
build/plimo-launcher -tls_off -debug "$@"
