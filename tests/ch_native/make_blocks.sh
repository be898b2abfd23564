#!/usr/bin/env bash
# Regenerates the ClickHouse blocks under tests/ch_native/blocks/ from a real ClickHouse engine:
# chDB, ClickHouse as a library (npm package chdb 3.4.0, ClickHouse 26.7), writes each column
# with SELECT ... INTO OUTFILE ... FORMAT Native, the block layout current servers send in their
# Data packets (after the block info, below the revision of custom serializations). The tests
# decode these bytes; nothing in the build runs this script.
#
#   tests/ch_native/make_blocks.sh        (needs node and npm; installs chdb into a temp folder)
#
# Each file holds one column of one block: "<name>.native", or "<name>.<n>.native" for the n-th
# block of a column whose rows come in several blocks.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/blocks"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm init -y >/dev/null && npm install --no-audit --no-fund chdb@3.4.0 >/dev/null)
rm -f "$out"/*.native
mkdir -p "$out"
OUT="$out" NODE_PATH="$work/node_modules" node "$here/make_blocks.js"
ls -l "$out"
