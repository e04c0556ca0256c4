#!/usr/bin/env bash
# The main job: start the agent the way a user would and show what it reports.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/de-ravaz-uziva
echo "== $BIN --version"
"$BIN" --version
echo "== $BIN --help (first lines)"
"$BIN" --help 2>&1 | head -40
