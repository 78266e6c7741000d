#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a small embedder against it twice, through the CMake
# package and through pkg-config; each must open a recording. libravlo must export nothing but the
# facade.
#   check-install.sh BUILD_DIR WORK_DIR RECORDING
set -euo pipefail
build=$1 work=$2 recording=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libravlo.so' -printf '%h\n' | head -1)

# Only the facade's symbols are visible from libravlo.
others=$(nm -D --defined-only "$lib/libravlo.so" | c++filt | awk '{ $1 = ""; $2 = ""; print }' |
         grep -v 'android::RavloWrapper' || true)
if [ -n "$others" ]; then
  echo "libravlo exports more than the facade:"; echo "$others" | head -20; exit 1
fi

cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH=$lib "$work/cmake/consumer" "$recording" | grep -qx 'duration 4000 ms'

export PKG_CONFIG_PATH=$lib/pkgconfig
# shellcheck disable=SC2046
g++ -o "$work/consumer-pc" "$here/consumer/main.cpp" $(pkg-config --cflags --libs ravlo)
LD_LIBRARY_PATH=$lib "$work/consumer-pc" "$recording" | grep -qx 'duration 4000 ms'
echo "installed tree: CMake package and pkg-config consumers built and ran"
