#!/usr/bin/env bash
# Installs the pinned S3 peer (s3rver) into the build tree once; quick when it is already there.
set -euo pipefail
source_dir=$1
target_dir=$2
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "node and npm are needed for the S3 peer tests: run scripts/install-deps" >&2
    exit 1
fi
mkdir -p "$target_dir"
if cmp -s "$source_dir/package-lock.json" "$target_dir/package-lock.json" && [ -d "$target_dir/node_modules/s3rver" ]; then
    exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$target_dir/"
npm ci --prefix "$target_dir" --no-audit --no-fund --loglevel=error
