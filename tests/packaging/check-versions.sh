#!/usr/bin/env bash
# One version a release: the newest entry of NEWS, of debian/changelog, of
# the AppStream metainfo, of the man pages and the project's own are the
# same, so that a release that changes a stored file says so everywhere.
#   check-versions.sh SOURCE_DIR
set -euo pipefail
source=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
project=$(sed -n 's/^project(Vortenix VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
news=$(sed -n '1s/^Vortenix \([0-9.]*\) (.*)$/\1/p' "$source/NEWS")
changelog=$(sed -n '1s/^vortenix (\([^)]*\)).*/\1/p' "$source/debian/changelog")
metainfo=$(grep -o '<release version="[^"]*"' "$source/packaging/org.vortenix.Vortenix.metainfo.xml" | head -n1 | cut -d'"' -f2)
[ -n "$project" ] || fail "no version in CMakeLists.txt"
[ "$news" = "$project" ] || fail "NEWS begins with '$(head -n1 "$source/NEWS")', not version $project"
[ "$changelog" = "$project" ] || fail "debian/changelog's newest entry is $changelog, not $project"
[ "$metainfo" = "$project" ] || fail "the metainfo's newest release is $metainfo, not $project"
for page in "$source"/packaging/man/*.[0-9]; do
  grep -q "^\.TH .* \"[a-z-]* $project\"" "$page" || fail "$(basename "$page") does not name version $project"
done
# Each release of NEWS has its changelog entry.
for version in $(sed -n 's/^Vortenix \([0-9.]*\) (.*)$/\1/p' "$source/NEWS"); do
  grep -q "^vortenix ($version)" "$source/debian/changelog" || fail "NEWS has $version, debian/changelog does not"
done
echo "every file names version $project"
