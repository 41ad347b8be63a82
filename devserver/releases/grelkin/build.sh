#!/usr/bin/env bash
# Builds the stand-in release v0.4.0 of grelkin (v0.4.0/: the archives and SHA256SUMS) from
# grelkin.mjs, byte for byte the same on every run, and prints the SHA-256 of SHA256SUMS, which
# the program pins (KELPWING_GRELKIN_SUMS_SHA256 in src/desktop/agentlink/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")"
export TZ=UTC LC_ALL=C
stamp='2026-01-01 00:00:00'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=v0.4.0
mkdir -p "$out" "$work/unix/grelkin" "$work/windows/grelkin"
install -m 0755 grelkin.mjs "$work/unix/grelkin/grelkin"
install -m 0755 grelkin.mjs "$work/windows/grelkin/grelkin.exe"
touch -d "$stamp" "$work"/unix/grelkin "$work"/unix/grelkin/* "$work"/windows/grelkin "$work"/windows/grelkin/*
for arch in amd64 arm64; do
  tar -C "$work/unix" --sort=name --mtime="$stamp" --owner=0 --group=0 --numeric-owner --format=ustar \
    -cf - grelkin | gzip -n -9 > "$out/grelkin-linux-$arch.tar.gz"
done
rm -f "$out/grelkin-windows-amd64.zip"
(cd "$work/windows" && zip -q -X -D -r - grelkin) > "$out/grelkin-windows-amd64.zip"
(cd "$out" && sha256sum grelkin-linux-amd64.tar.gz grelkin-linux-arm64.tar.gz grelkin-windows-amd64.zip > SHA256SUMS)
sha256sum "$out/SHA256SUMS" | cut -d' ' -f1
