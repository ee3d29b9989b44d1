#!/usr/bin/env bash
# The demo (./dev demo builds first): the whole program for about 15 seconds inside a private
# network namespace, then a summary and screenshots of the technician's page.
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --loglevel=error
exec node demo.mjs "$@"
