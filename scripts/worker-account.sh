#!/usr/bin/env bash
# Makes the network worker's system account plimo-net (no login shell, no home, a group of its
# own and no other) and its empty root folder /var/lib/plimo-launcher/worker-root, when missing.
# The package does the same on install.
set -euo pipefail
if ! getent passwd plimo-net >/dev/null; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin plimo-net
fi
install -d -m 0755 -o root -g root /var/lib/plimo-launcher/worker-root
