#!/bin/sh
# Measures the real program through the end-to-end harness (ui/tests/e2e/kivo.ts):
#   scripts/desktop-env.sh bench/ui/run.sh            # every measurement
#   scripts/desktop-env.sh bench/ui/run.sh playback   # play-to-first-progress
#   scripts/desktop-env.sh bench/ui/run.sh idle_cpu   # CPU while idle on Home, shown and hidden
#   scripts/desktop-env.sh bench/ui/run.sh long_answers   # long answers: transcripts, lists, caps
#   scripts/desktop-env.sh env KIVO_BENCH_BASELINE=/path/to/older/bin/kivo bench/ui/run.sh long_answers
#                                                    # the same, beside another build's figures
# Needs a build (build/bin/kivo); figures are printed and kept in build/bench-artifacts/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# The measurements import the harness and its packages from the pages' own node_modules.
[ -e "$here/node_modules" ] || ln -s "$root/ui/node_modules" "$here/node_modules"
artifacts="$root/build/bench-artifacts"
mkdir -p "$artifacts"
# Sends a window manager's close request to a window (what its title bar's close button does).
cc -O1 -o "$artifacts/x-close" "$here/x_close.c" -lX11
export KIVO_BINARY="${KIVO_BINARY:-$root/build/bin/kivo}"
export KIVO_E2E_ARTIFACTS="$artifacts"
export KIVO_X_CLOSE="$artifacts/x-close"
cd "$here"
exec "$root/ui/node_modules/.bin/vitest" run --config "$here/vitest.config.ts" ${1:+"$1"}
