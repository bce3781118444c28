#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive (idempotent), then builds.
# Arguments, if any, are the build targets (default: everything); the demo builds only the extension.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  python3-dev python3-pytest python3-pytest-asyncio
  libasio-dev libserialport-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler python3-protobuf libprotobuf-dev
  python3-pymodbus python3-serial python3-serial-asyncio python3-numpy
  clang python3-crcmod
  libsdbus-c++-dev dbus python3-dbus python3-dbusmock
)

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
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DVEXA_WERROR="${VEXA_WERROR:-ON}" >/dev/null
if [ "$#" -gt 0 ]; then
  echo "building $* into $build_dir/"
  cmake --build "$build_dir" --target "$@"
else
  echo "building everything into $build_dir/"
  cmake --build "$build_dir"
fi
