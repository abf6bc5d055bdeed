#!/usr/bin/env bash
# Installs the page build's npm packages (ui/node_modules) exactly as ui/package-lock.json pins them.
# Safe to run again: nothing happens while node_modules still matches the lockfile.
set -euo pipefail

cd "$(dirname "$0")/../../ui"
stamp=node_modules/.kivo-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ -d node_modules && "$(cat "$stamp" 2>/dev/null)" == "$want" ]]; then
  echo "ui: node_modules matches package-lock.json"
  exit 0
fi
# Install scripts stay off: the packages the pages need ship ready to use.
npm ci --no-audit --no-fund --ignore-scripts
echo "$want" >"$stamp"
echo "ui: installed the page build's packages"
