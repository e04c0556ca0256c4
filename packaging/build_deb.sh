#!/usr/bin/env bash
# Builds the Debian binary package into OUT_DIR:
#   packaging/build_deb.sh OUT_DIR [BUILD_DIR]
# With BUILD_DIR (a build tree of this checkout) its programs and manual pages
# are brought up to date and packaged; without it dpkg-buildpackage builds
# them from scratch. The source is copied first, so that nothing is written
# into the checkout or beside it; prints the path of the .deb.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
build=${2:+$(cd "$2" && pwd)}
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
tree=$out/src/de-ravaz-uziva-$version
rm -rf "$out/src"
mkdir -p "$tree"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  # Tracked and new files as they are now, without build trees.
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf -) | tar -xf - -C "$tree"
else
  tar -C "$src" --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C "$tree"
fi
(cd "$tree" && TWA_BUILD_DIR=$build dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; exit 1; }
rm -f "$out"/*.deb "$out"/*.ddeb
mv "$out"/src/*.deb "$out"/src/*.ddeb "$out"/src/*.changes "$out"/src/*.buildinfo "$out/" 2>/dev/null || true
ls "$out"/de-ravaz-uziva_"$version"_*.deb
