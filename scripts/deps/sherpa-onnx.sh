#!/usr/bin/env bash
# Fetches the sherpa-onnx C library and its ONNX Runtime for kivo-live from npm, checks the
# tarball against the pinned integrity and unpacks the two shared libraries side by side.
# Safe to run again: nothing is fetched when the libraries are already in place. They go to
# build/third_party, or to $KIVO_THIRD_PARTY_DIR when CMake fetches them for a tree.
set -euo pipefail

VERSION=1.13.8
INTEGRITY="sha512-6plnhjagsSeTntCgnlag86hWbs/uZE9Crms1LgOb68/1nKsIQjMd+WG519m+aPwT6TrsBOiEMzrx41t8sL5L5g=="
DEST=${KIVO_THIRD_PARTY_DIR:-build/third_party}/sherpa-onnx
LIBS=(libsherpa-onnx-c-api.so libonnxruntime.so)

present=1
for lib in "${LIBS[@]}"; do [[ -f "$DEST/$lib" ]] || present=0; done
if ((present)) && [[ "$(cat "$DEST/VERSION" 2>/dev/null)" == "$VERSION" ]]; then
  echo "sherpa-onnx $VERSION already in $DEST"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "sherpa-onnx-linux-x64@$VERSION" >/dev/null)
tarball="$work/sherpa-onnx-linux-x64-$VERSION.tgz"
# npm's own integrity form: "sha512-" and the base64 digest (node is there, npm runs on it).
actual=$(node -e 'const c = require("crypto"), fs = require("fs");
  process.stdout.write("sha512-" + c.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"));' "$tarball")
if [[ "$actual" != "$INTEGRITY" ]]; then
  echo "sherpa-onnx: tarball integrity $actual does not match the pinned $INTEGRITY" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work" "${LIBS[@]/#/package/}"
mkdir -p "$DEST"
for lib in "${LIBS[@]}"; do install -m 0755 "$work/package/$lib" "$DEST/$lib"; done
echo "$VERSION" >"$DEST/VERSION"
echo "sherpa-onnx $VERSION installed in $DEST"
