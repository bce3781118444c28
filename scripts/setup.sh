#!/usr/bin/env bash
# Installs the dependencies that are missing from Debian's archive (idempotent), then builds.
#   scripts/setup.sh           everything: the extension, the tests and what they run against
#   scripts/setup.sh --demo    only what the extension needs, and only the extension is built
set -euo pipefail
cd "$(dirname "$0")/.."

demo_only=0
if [ "${1:-}" = "--demo" ]; then
  demo_only=1
  shift
fi

# What building the extension needs: protoc, python3-protobuf and descriptor.proto (from
# libprotobuf-dev) generate the message code; ccache keeps what was compiled for the next build
# (see cmake/compiler_cache.cmake).
packages=(
  build-essential cmake ninja-build ccache pkg-config python3-dev
  libasio-dev libserialport-dev libsdbus-c++-dev
  protobuf-compiler python3-protobuf libprotobuf-dev
)
if [ "$demo_only" -eq 0 ]; then
  # The tests, the benchmarks and the fuzzers (clang with its libFuzzer and sanitizer runtimes;
  # g++ brings its own), and the peers they compare against.
  packages+=(
    python3-pytest python3-pytest-asyncio python3-pytest-timeout python3-pytest-xdist
    libgtest-dev libgmock-dev libbenchmark-dev
    python3-pymodbus python3-serial python3-serial-asyncio python3-numpy
    clang libclang-rt-14-dev clang-format python3-crcmod
    dbus python3-dbus python3-dbusmock
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing ${#missing[@]} Debian packages (a first run takes a few minutes): ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  # apt's output goes to a log, shown (its tail) only when the install fails.
  apt_log="$(mktemp -t vexa-apt.XXXXXX)"
  if ! { $sudo_cmd apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends \
           -o Dpkg::Use-Pty=0 "${missing[@]}"; } >"$apt_log" 2>&1; then
    tail -n 20 "$apt_log" >&2
    echo "package installation failed; the whole log is in $apt_log" >&2
    exit 1
  fi
  rm -f "$apt_log"
fi

build_dir="${BUILD_DIR:-build}"
# The tests need their framework even to be configured: a first demo build leaves them off, a
# later demo keeps what the build tree has, and a full set-up turns them on.
tests=(-DVEXA_BUILD_TESTS=ON)
if [ "$demo_only" -eq 1 ]; then
  tests=()
  [ -f "$build_dir/CMakeCache.txt" ] || tests=(-DVEXA_BUILD_TESTS=OFF)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DVEXA_WERROR="${VEXA_WERROR:-ON}" "${tests[@]}" >/dev/null
if [ "$demo_only" -eq 1 ]; then
  echo "building the extension into $build_dir/python/"
  cmake --build "$build_dir" --target vexa_device_sdk
else
  echo "building everything into $build_dir/"
  cmake --build "$build_dir"
fi
