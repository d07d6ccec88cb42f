#!/usr/bin/env bash
# Fetches Debian 13's libunicorn-dev (2.1: stores into RAM no longer pay a
# translation-block check each, as in Debian 12's 2.0.1) into
#   ${TRELVAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trelvan-sdk}/unicorn/VERSION/
# and names that version in unicorn/current, which CMake reads. The build links
# its static libunicorn.a, so nothing of Debian 13 is needed at run time.
# The machine's own apt configuration is left alone: a private source list on
# the archive its apt sources name, private package lists and download
# directory, checked against Debian's archive keys.
# Does nothing when the current version is already cached.
set -euo pipefail
package=libunicorn-dev
suite=trixie
cache=${TRELVAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trelvan-sdk}/unicorn
if [ -f "$cache/current" ] && [ -f "$cache/$(cat "$cache/current")/usr/lib/x86_64-linux-gnu/libunicorn.a" ]; then
    exit 0
fi
# The Debian archive the machine already uses, for its main suite.
mirror=${TRELVAN_DEBIAN_MIRROR:-$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' |
    awk '$2 !~ /-/ { print $1; exit }')}
[ -n "$mirror" ] || { echo "fetch-unicorn: no Debian archive in the apt sources (set TRELVAN_DEBIAN_MIRROR)" >&2; exit 1; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -r "$keyring" ] || { echo "fetch-unicorn: $keyring is missing (package debian-archive-keyring)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/archives/partial"
echo "deb [signed-by=$keyring] $mirror $suite main" >"$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work" -o Dir::State::status=/dev/null
    -o APT::Architecture=amd64 -o "APT::Sandbox::User=$(id -un)")
echo "install-deps: fetching $package from Debian 13 into $cache"
apt-get "${apt_opts[@]}" -qq update
version=$(apt-cache "${apt_opts[@]}" show --no-all-versions "$package" | sed -n 's/^Version: //p')
[ -n "$version" ] || { echo "fetch-unicorn: $package is not in Debian's $suite lists" >&2; exit 1; }
(cd "$work" && apt-get "${apt_opts[@]}" -qq download "$package=$version")
mkdir -p "$cache"
rm -rf "$cache/$version.partial"
dpkg-deb -x "$work"/"$package"_*.deb "$cache/$version.partial"
[ -f "$cache/$version.partial/usr/lib/x86_64-linux-gnu/libunicorn.a" ] ||
    { echo "fetch-unicorn: $package $version holds no libunicorn.a" >&2; exit 1; }
rm -rf "$cache/$version"
mv "$cache/$version.partial" "$cache/$version"
echo "$version" >"$cache/current.tmp" && mv "$cache/current.tmp" "$cache/current"
echo "install-deps: $package $version cached ($(du -sh "$cache/$version" | cut -f1))"
