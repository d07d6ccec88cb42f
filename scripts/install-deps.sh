#!/usr/bin/env bash
# Installs every Debian package the kit needs; does nothing when all are there.
# A name with an architecture suffix (wine32:i386) is a foreign-architecture
# package: that architecture is enabled first.
set -euo pipefail
packages=(
    cmake make g++ pkg-config
    gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
    libunicorn-dev libelf-dev nettle-dev libcli11-dev libgtest-dev
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 libhidapi-dev wine64 wine32:i386
    python3 python3-matplotlib gdb-multiarch python3-pyocd python3-pyelftools python3-lxml
    qemu-system-arm valgrind
    python3-serial sigrok-cli
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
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
echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
