#!/usr/bin/env bash
# Cross-builds the Windows printer back end and its probe program with mingw-w64 (static
# runtime): a compile-and-link check. Output: build/cross-windows/printers_probe.exe
# With WINE_TESTS=ON it also builds the programs of the Wine suite (tests/windows) into
# OUT/wine: wine_backend_test.exe, wine_credential_test.exe, fake_pdfium/pdfium.dll.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/cross-windows}
cmake -S core/src/printing/windows/cross -B "$out" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DTAVREL_WINE_TESTS="${WINE_TESTS:-OFF}" >/dev/null
cmake --build "$out" -j "${JOBS:-$(nproc)}"
