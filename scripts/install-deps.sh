#!/usr/bin/env bash
# Installs every Debian package the kit needs; does nothing when all are there.
# A name with an architecture suffix (wine32:i386) is a foreign-architecture
# package: that architecture is enabled first.
# Then fetches the CPU core library (Debian 13's libunicorn-dev, whose static
# libunicorn.a the build links in) into the user's cache, once per version.
set -euo pipefail
packages=(
    cmake make g++ pkg-config
    gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
    picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
    libunicorn-dev libelf-dev libdw-dev nettle-dev libcli11-dev libgtest-dev
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 libhidapi-dev wine64 wine32:i386
    python3 python3-matplotlib gdb-multiarch python3-pyocd python3-pyelftools python3-lxml
    qemu-system-arm valgrind lcov
    python3-serial sigrok-cli
    libyaml-cpp-dev pybind11-dev python3-dev python3-pytest
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
native=$(dpkg --print-architecture)
for p in "${missing[@]}"; do
    [[ "$p" == *:* ]] || continue
    arch=${p##*:}
    if [ "$arch" != "$native" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        echo "install-deps: enabling the $arch architecture"
        $sudo dpkg --add-architecture "$arch"
    fi
done
if [ ${#missing[@]} -ne 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
"$(dirname "$0")/fetch-unicorn.sh"
