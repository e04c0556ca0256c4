#!/bin/bash
# Builds a small project with cmake/buildstamp.cmake inside a throw-away git
# repository and checks that the stamp names the commit and time of the
# latest build, and that a build with nothing new relinks nothing.
set -euo pipefail
root=$1
cxx=$2
work=$(mktemp -d /tmp/twa-buildstamp-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r "$root/tests/buildstamp/project" "$work/src"
cd "$work/src"
git init -q
git -c user.name=t -c user.email=t@t commit -q --allow-empty -m one
git add -A
git -c user.name=t -c user.email=t@t commit -q -m two
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S . -B ../b -G Ninja -DTWA_ROOT="$root" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
ninja -C ../b >/dev/null
out=$(../b/stamped)
commit=$(git rev-parse --short=12 HEAD)
[[ $out == *"|$commit|42" ]] || fail "first build: '$out', want commit $commit"
[[ $out =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ UTC\| ]] || fail "time: '$out'"

# Nothing changed: the program is not relinked.
before=$(stat -c %Y.%s ../b/stamped)
sleep 1.1
ninja -C ../b >/dev/null
[[ $(stat -c %Y.%s ../b/stamped) == "$before" ]] || fail "a build with nothing to do relinked"

# A new commit alone: the next build names it.
git -c user.name=t -c user.email=t@t commit -q --allow-empty -m three
ninja -C ../b >/dev/null
commit2=$(git rev-parse --short=12 HEAD)
out2=$(../b/stamped)
[[ $out2 == *"|$commit2|42" ]] || fail "after a commit: '$out2', want commit $commit2"

# A changed library: the build time moves.
sleep 1.1
echo 'int Answer() { return 43; }' > lib.cc
ninja -C ../b >/dev/null
out3=$(../b/stamped)
[[ $out3 == *"|$commit2|43" ]] || fail "after a change: '$out3'"
[[ ${out3%%|*} > ${out2%%|*} ]] || fail "build time did not move: '${out2%%|*}' then '${out3%%|*}'"
echo "ok: $out -> $out2 -> $out3"
