#!/usr/bin/env bash
# Checks the release archives each on its own, as a user receives them:
#   the zip in a new Wine prefix, in a folder holding only its contents and
#   a small C host (ZIP_HOST): the DLL loads by name, computes the kinetics
#   example and reports the project version from its version resource;
#   the tarball as a CMake package: a consumer builds against it with
#   find_package(morvel VERSION), and a version it does not satisfy is
#   refused;
#   the Debian package unpacked into a scratch root, its control fields;
#   SHA256SUMS over the three;
#   in all three, every entry owned by 0/0 root (numeric or named), 0755 for
#   directories and 0644 or 0755 for files, at SOURCE_DATE_EPOCH when set
#   (tests/release/check_entries.py).
#
#   tests/release/check_archives.sh DIST VERSION ZIP_HOST
set -euo pipefail
dist=$(realpath "$1") version=$2 zip_host=$(realpath "$3")
src=$(realpath "$(dirname "$0")/../..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
IFS=. read -r major minor _ <<<"$version"

fail() { echo "check_archives: $*" >&2; exit 1; }
same_list() { # what, expected (newline-separated), got
  if [ "$2" != "$3" ]; then
    diff <(echo "$2") <(echo "$3") >&2 || true
    fail "$1: unexpected contents"
  fi
}
kinetics_example='S\(1\) = 0\.0422974796465916.*r\(3\) = 4\.30681278971126.*rc = 0\.0563164976796945'

# --- SHA256SUMS
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(wc -l < "$dist/SHA256SUMS")" -eq 3 ] || fail "SHA256SUMS should list three files"

# --- no builder's identity in any entry
python3 "$src/tests/release/check_entries.py" "$dist/morvel-$version-windows-x86_64.zip" \
  "$dist/morvel-$version-linux-x86_64.tar.gz" "$dist/morvel_${version}_amd64.deb" ||
  fail "an entry carries an owner, a mode or a time of its builder"

# --- the Windows zip
zip=$dist/morvel-$version-windows-x86_64.zip
top=morvel-$version-windows-x86_64
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip")
same_list "$(basename "$zip")" \
  "$(printf '%s\n' CHANGELOG.md INSTALL.txt LICENSE README.md morvel-host.exe morvel.dll morvel.h)" \
  "$(cd "$work/zip/$top" && find . -type f | sed 's|^\./||' | sort)"
grep -q "morvel $version for 64-bit Windows" "$work/zip/$top/INSTALL.txt" || fail "INSTALL.txt names no version"
cp "$zip_host" "$work/zip/$top/zip_host.exe"
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine) || fail "no Wine"
"$wine" wineboot --init >/dev/null 2>&1 || fail "wineboot failed"
out=$(cd "$work/zip/$top" && "$wine" zip_host.exe | tr -d '\r')
echo "$out" | sed 's/^/  zip host: /' >&2
echo "$out" | tr '\n' ' ' | grep -Eq "$kinetics_example" || fail "the zip's DLL computed other kinetics"
for key in FileVersion ProductVersion; do
  echo "$out" | grep -qx "$key = $version" || fail "$key is not $version"
done
echo "$out" | grep -qx "fixed FileVersion = $version.0" || fail "the fixed FileVersion is not $version.0"
echo "$out" | grep -qx "OriginalFilename = morvel.dll" || fail "OriginalFilename is not morvel.dll"
echo "$out" | grep -q "^LegalCopyright = Copyright .* the morvel authors" || fail "no LegalCopyright"
out=$(cd "$work/zip/$top" && "$wine" morvel-host.exe --version | tr -d '\r')
[ "$out" = "morvel-host $version" ] || fail "morvel-host.exe --version printed '$out'"
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver) && "$wineserver" -k 2>/dev/null || true

# --- the Linux tarball
tgz=$dist/morvel-$version-linux-x86_64.tar.gz
tree=$work/tgz/morvel-$version-linux-x86_64
mkdir "$work/tgz"
tar -C "$work/tgz" -xzf "$tgz"
installed="$(printf '%s\n' bin/morvel-host include/morvel.h lib/cmake/morvel/morvelConfig.cmake \
  lib/cmake/morvel/morvelConfigVersion.cmake lib/cmake/morvel/morvelTargets-release.cmake \
  lib/cmake/morvel/morvelTargets.cmake lib/libmorvel.so share/doc/morvel/CHANGELOG.md \
  share/doc/morvel/LICENSE share/doc/morvel/README.md)"
same_list "$(basename "$tgz")" "$installed" "$(cd "$tree" && find . -type f | sed 's|^\./||' | sort)"
cmake -S "$src/tests/packaging/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$tree" \
  -DMORVEL_WANTED="$major.$minor" >/dev/null || fail "find_package(morvel $major.$minor) failed"
cmake --build "$work/consumer" >/dev/null || fail "the consumer did not build"
out=$("$work/consumer/consumer")
[ "$out" = "$(printf '162.33902 0.12552 -162.2135\nmorvel %s (%s)' "$version" "$version")" ] ||
  fail "the consumer printed '$out'"
for wanted in "$major.$((minor + 1))" "$((major + 1)).0"; do
  if msg=$(cmake -S "$src/tests/packaging/consumer" -B "$work/consumer-$wanted" -DCMAKE_PREFIX_PATH="$tree" \
      -DMORVEL_WANTED="$wanted" 2>&1); then
    fail "find_package(morvel $wanted) accepted version $version"
  fi
  echo "$msg" | grep -q "version: $version" || fail "find_package(morvel $wanted) failed for another reason: $msg"
done
[ "$("$tree/bin/morvel-host" --version)" = "morvel-host $version" ] || fail "bin/morvel-host --version"
"$tree/bin/morvel-host" call MORVEL_PUGCTSL | tr -s ' ' | tr '\n' ' ' | grep -Eq "$kinetics_example" ||
  fail "bin/morvel-host did not find lib/libmorvel.so"

# --- the Debian package
deb=$dist/morvel_${version}_amd64.deb
dpkg-deb -x "$deb" "$work/root"
same_list "$(basename "$deb")" "$(echo "$installed" | sed 's|^|usr/|')" \
  "$(cd "$work/root" && find . -type f | sed 's|^\./||' | sort)"
[ "$(dpkg-deb -f "$deb" Package)" = morvel ] || fail "Package is not morvel"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture is not amd64"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libsundials-cvode; do
  echo "$depends" | grep -q "$needed" || fail "Depends '$depends' lacks $needed"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = gnuplot-nox ] ||
  fail "Recommends is '$(dpkg-deb -f "$deb" Recommends)', not gnuplot-nox (the plot needs it)"
needed=$(readelf -d "$work/root/usr/lib/libmorvel.so" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libm.so.6 " ] || fail "libmorvel.so needs $needed"

echo "check_archives: $(basename "$zip"), $(basename "$tgz"), $(basename "$deb") and SHA256SUMS hold" >&2
