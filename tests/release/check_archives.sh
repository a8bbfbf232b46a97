#!/usr/bin/env bash
# Checks the release archives each on its own, as a user receives them:
#   the zip in a new Wine prefix, in a folder holding only its contents and
#   a small C host (ZIP_HOST): the DLL loads by name, computes the kinetics
#   example and reports the project version from its version resource;
#   the tarball as a CMake package: a consumer builds against it with
#   find_package(morvel VERSION), and a version it does not satisfy is
#   refused;
#   morvel-host(1) in the tarball: rendered by man and groff without a
#   warning, a section per subcommand, dated by SOURCE_DATE_EPOCH, no build
#   path; in the Debian package the same page gzip -9n;
#   the Debian package unpacked into a scratch root, its control fields;
#   in all three, every entry owned by 0/0 root (numeric or named), 0755 for
#   directories and programs and 0644 for other files, at SOURCE_DATE_EPOCH
#   when set (the tarball's gzip header too),
#   in name order, each directory listed before what it holds, a gzip
#   header of no file name (tests/release/check_entries.py).
#   the Python wheels: the Linux one installed from DIST alone into a fresh
#   virtual environment, every function called and compared with the
#   tarball's morvel-host, the default reactor case with its
#   `reactor --csv` and a small sweep with its `sweep --csv`; the Windows
#   one by its files, tags and DLL tables;
#   SHA256SUMS over the five.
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
[ "$(wc -l < "$dist/SHA256SUMS")" -eq 5 ] || fail "SHA256SUMS should list five files"

# --- no builder's identity in any entry
python3 "$src/tests/release/check_entries.py" "$dist/morvel-$version-windows-x86_64.zip" \
  "$dist/morvel-$version-linux-x86_64.tar.gz" "$dist/morvel_${version}_amd64.deb" ||
  fail "an entry carries an owner, a mode or a time of its builder"

# --- the Windows zip
zip=$dist/morvel-$version-windows-x86_64.zip
top=morvel-$version-windows-x86_64
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip")
# The manual the README links into, as the tree holds it.
manual=$(cd "$src" && find docs -type f \( -name '*.md' -o -name '*.png' \) | sort)
same_list "$(basename "$zip")" \
  "$(printf '%s\n' CHANGELOG.md INSTALL.txt LICENSE README.md $manual morvel-host.exe morvel.dll morvel.h | sort)" \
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
# The reactor on the default case, through the zipped DLL beside it.
out=$(cd "$work/zip/$top" && "$wine" morvel-host.exe reactor | tr -d '\r') ||
  fail "morvel-host.exe reactor failed: $out"
grep -qE '^ +1 +0\.0013[0-9]+ +0\.0010[0-9]+ +0\.76[0-9]+ +900\.000 +899\.3[0-9]+ ' <<<"$out" ||
  fail "morvel-host.exe reactor printed: $out"
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver) && "$wineserver" -k 2>/dev/null || true

# --- the Linux tarball
tgz=$dist/morvel-$version-linux-x86_64.tar.gz
tree=$work/tgz/morvel-$version-linux-x86_64
mkdir "$work/tgz"
tar -C "$work/tgz" -xzf "$tgz"
installed="$(printf '%s\n' bin/morvel-host include/morvel.h lib/cmake/morvel/morvelConfig.cmake \
  lib/cmake/morvel/morvelConfigVersion.cmake lib/cmake/morvel/morvelTargets-release.cmake \
  lib/cmake/morvel/morvelTargets.cmake lib/libmorvel.so share/doc/morvel/CHANGELOG.md \
  share/doc/morvel/LICENSE share/doc/morvel/README.md share/man/man1/morvel-host.1 \
  $(sed 's|^|share/doc/morvel/|' <<<"$manual") | sort)"
# The tarball alone carries NLopt, the optimiser's library, where the host
# finds it: beside libmorvel.so, through its RUNPATH.
same_list "$(basename "$tgz")" "$(printf '%s\nlib/libnlopt.so.0\n' "$installed" | sort)" \
  "$(cd "$tree" && find . -type f | sed 's|^\./||' | sort)"
readelf -d "$tree/bin/morvel-host" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\./lib\]' ||
  fail "bin/morvel-host has no RUNPATH \$ORIGIN/../lib to find lib/libnlopt.so.0"
# morvel-host(1): man renders it without a warning, with a section for each
# subcommand the tarball's program lists, dated by the commit, and no path
# of the build in it.
man_page=$tree/share/man/man1/morvel-host.1
warnings=$(groff -man -Tutf8 -ww -z "$man_page" 2>&1) && [ -z "$warnings" ] ||
  fail "share/man/man1/morvel-host.1 does not render cleanly: $warnings"
rendered=$(MANWIDTH=80 man -l "$man_page") || fail "man -l share/man/man1/morvel-host.1 failed"
grep -q '^ *morvel-host - the reference host' <<<"$rendered" || fail "the man page has no NAME line"
for sub in $("$tree/bin/morvel-host" --help | sed -n '/^Subcommands:$/,/^$/s/^  \([a-z][a-z0-9-]*\)  .*/\1/p'); do
  grep -q "^MORVEL-HOST ${sub^^}\$" <<<"$rendered" || fail "the man page has no section for $sub"
done
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  dated=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%B %Y')
  grep -q "^\.TH MORVEL-HOST \"1\" \"$dated\" \"morvel-host $version\"" "$man_page" ||
    fail "the man page is not dated $dated (SOURCE_DATE_EPOCH): $(grep '^\.TH' "$man_page")"
fi
if grep -qF -e "$src" -e /build/default -e /build/windows "$man_page"; then
  fail "the man page names a build path: $(grep -F -e "$src" -e /build/ "$man_page")"
fi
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
same_list "$(basename "$deb")" "$(echo "$installed" | sed 's|^|usr/|; s|\.1$|.1.gz|')" \
  "$(cd "$work/root" && find . -type f | sed 's|^\./||' | sort)"
# The tarball's page, gzip -9n: a header of no name and no time.
deb_man=$work/root/usr/share/man/man1/morvel-host.1.gz
gzip -dc "$deb_man" | cmp -s - "$man_page" || fail "the .deb's morvel-host.1.gz is not the tarball's page"
[ "$(od -An -tx1 -N8 "$deb_man" | tr -d ' ')" = 1f8b080000000000 ] ||
  fail "the .deb's morvel-host.1.gz has a gzip header with a name or a time (not gzip -9n)"
MANWIDTH=80 man -l "$deb_man" | grep -q '^ *morvel-host - the reference host' ||
  fail "man -l usr/share/man/man1/morvel-host.1.gz shows no NAME line"
[ "$(dpkg-deb -f "$deb" Package)" = morvel ] || fail "Package is not morvel"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture is not amd64"
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -q libc6 || fail "Depends '$depends' lacks libc6"
echo "$depends" | grep -q libnlopt0 || fail "Depends '$depends' lacks libnlopt0 (the optimiser's)"
# The host and the library carry their C++ runtime inside.
case "$depends" in *libstdc++*|*libgcc*) fail "Depends '$depends' names a C++ runtime, which nothing links" ;; esac
case "$depends" in *sundials*) fail "Depends '$depends' names SUNDIALS, which nothing links" ;; esac
[ "$(dpkg-deb -f "$deb" Recommends)" = gnuplot-nox ] ||
  fail "Recommends is '$(dpkg-deb -f "$deb" Recommends)', not gnuplot-nox (the plot needs it)"
needed=$(readelf -d "$work/root/usr/lib/libmorvel.so" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libm.so.6 " ] || fail "libmorvel.so needs $needed"

# --- the Python wheels
python=/usr/bin/python3 # Debian's: its numpy serves the fresh environment offline
wheel_list() { # the entries, then any whose mode is not 0644 or whose creator is not Unix
  "$python" - "$1" <<'EOF'
import sys, zipfile
infos = zipfile.ZipFile(sys.argv[1]).infolist()
print("\n".join(sorted(i.filename for i in infos)))
for i in infos:
    if i.external_attr >> 16 != 0o100644 or i.create_system != 3:
        print(f"{i.filename}: mode {oct(i.external_attr >> 16)}, system {i.create_system}")
EOF
}
wheel_cat() { "$python" -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' "$1" "$2"; }
wheel_field() { wheel_cat "$1" "morvel-$version.dist-info/$2" | sed -n "s/^$3: //p" | tr -d '\r'; }
package_files() {
  printf "morvel-$version.dist-info/%s\n" METADATA RECORD WHEEL top_level.txt
  printf 'morvel/%s\n' __init__.py _library.py _reactor_capi.py _routines.py _run.py _search.py _sweep.py _version.py reactor.py "$@"
}
for tag in linux_x86_64 win_amd64; do
  whl=$dist/morvel-$version-py3-none-$tag.whl
  case $tag in
    linux_x86_64) libs=(libmorvel.so libmorvel_sweep.so libmorvel_reactor.so libnlopt.so.0) ;;
    win_amd64) libs=(morvel.dll morvel_sweep.dll morvel_reactor.dll) ;;
  esac
  same_list "$(basename "$whl")" "$(package_files "${libs[@]}" | sort)" "$(wheel_list "$whl")"
  [ "$(wheel_field "$whl" WHEEL Tag)" = "py3-none-$tag" ] || fail "$(basename "$whl"): Tag is not py3-none-$tag"
  [ "$(wheel_field "$whl" WHEEL Root-Is-Purelib)" = false ] || fail "$(basename "$whl"): Root-Is-Purelib is not false"
  [ "$(wheel_field "$whl" METADATA Version)" = "$version" ] || fail "$(basename "$whl"): Version is not $version"
done
# The libraries are the very ones of the other archives; the Windows loop
# imports only what Windows has and exports only itself.
wheel_cat "$dist/morvel-$version-py3-none-linux_x86_64.whl" morvel/libmorvel.so | cmp -s - "$tree/lib/libmorvel.so" ||
  fail "the Linux wheel's libmorvel.so is not the tarball's"
wheel_cat "$dist/morvel-$version-py3-none-win_amd64.whl" morvel/morvel.dll | cmp -s - "$work/zip/$top/morvel.dll" ||
  fail "the Windows wheel's morvel.dll is not the zip's"
wheel_cat "$dist/morvel-$version-py3-none-win_amd64.whl" morvel/morvel_sweep.dll > "$work/morvel_sweep.dll"
tables=$(x86_64-w64-mingw32-objdump -p "$work/morvel_sweep.dll")
[ "$(echo "$tables" | sed -n 's/^\s*DLL Name: //p' | sort | tr '\n' ' ')" = "KERNEL32.dll msvcrt.dll " ] ||
  fail "morvel_sweep.dll imports more than KERNEL32.dll and msvcrt.dll"
[ "$(echo "$tables" | sed -n 's/^\s*\[ *[0-9]*\] \([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' | tr '\n' ' ')" = "morvel_sweep morvel_sweep_to " ] ||
  fail "morvel_sweep.dll exports more or less than morvel_sweep and morvel_sweep_to"
wheel_cat "$dist/morvel-$version-py3-none-win_amd64.whl" morvel/morvel_reactor.dll > "$work/morvel_reactor.dll"
tables=$(x86_64-w64-mingw32-objdump -p "$work/morvel_reactor.dll")
[ "$(echo "$tables" | sed -n 's/^\s*DLL Name: //p' | sort | tr '\n' ' ')" = "KERNEL32.dll msvcrt.dll " ] ||
  fail "morvel_reactor.dll imports more than KERNEL32.dll and msvcrt.dll"
[ -z "$(echo "$tables" | sed -n 's/^\s*\[ *[0-9]*\] \([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' | grep -v '^morvel_reactor_')" ] ||
  fail "morvel_reactor.dll exports more than its C interface (morvel_reactor_*)"
# The Linux wheel as a user installs it: from the download folder alone.
"$python" -m venv --system-site-packages "$work/venv"
env -u PIP_FIND_LINKS PIP_CONFIG_FILE=/dev/null \
  "$work/venv/bin/pip" install -q --no-index --find-links "$dist" "morvel==$version" ||
  fail "pip could not install the Linux wheel from $dist"
mkdir "$work/use"
out=$(cd "$work/use" && env -u MORVEL_LIBRARY -u PYTHONPATH "$work/venv/bin/python" - "$tree/bin/morvel-host" <<'EOF'
import csv, math, re, subprocess, sys, tempfile
import numpy as np
import morvel

def host(export, *args):
    out = subprocess.run([sys.argv[1], "call", export, *args], check=True,
                         capture_output=True, text=True).stdout
    return [float(v) for v in re.findall(r"^\S+\s+=\s+(\S+)", out, re.M)]

T, y, Y = 900.0, [0.01, 0.3, 0.01, 0.68], "0.01,0.3,0.01,0.68"
k = morvel.kinetics(T, 1.0, y, 0.01)
calls = {
    "MORVEL_PUGCTSL": ([*k.S, *k.r, k.rc], []),
    "MORVEL_PUGCTHT": (list(morvel.heats()), []),
    "MORVEL_PUAVMOLW": ([morvel.molar_mass(y)], ["--y", Y]),
    "MORVEL_PUGENTHM": ([morvel.enthalpy(T, y)], ["--T", "900", "--y", Y]),
    "MORVEL_PUGHCAPMCV": ([morvel.heat_capacity(T, y)], ["--T", "900", "--y", Y]),
    "MORVEL_PUGVISC": ([morvel.viscosity(T, y)], ["--T", "900", "--y", Y]),
}
for export, (got, args) in calls.items():
    want = host(export, *args)
    print(f"{export}: {'same' if got == want else f'{got} against the host {want}'}")
assert list(morvel.viscosity(np.array([T, T]), y)) == [calls["MORVEL_PUGVISC"][0][0]] * 2
# The default reactor case against the tarball's host, CSV values bit for bit.
r = morvel.reactor.run()
with tempfile.TemporaryDirectory() as d:
    subprocess.run([sys.argv[1], "reactor", "--csv", d], check=True, capture_output=True)
    for name, got in [("outlet.csv", r.outlet), ("profiles.csv", r.profiles)]:
        with open(f"{d}/{name}", newline="") as f:
            rows = list(csv.reader(f))
        want = np.array([[float(v) if v else math.nan for v in row] for row in rows[1:]])
        mine = np.column_stack([got[c] for c in rows[0]])
        same = list(got.dtype.names) == rows[0] and np.array_equal(mine.view(np.uint64), want.view(np.uint64))
        print(f"reactor {name}: {'same' if same else 'differs from the host'}")
# A small sweep against the tarball's host sweep, its rows bit for bit
# (the case's wall time aside).
got = morvel.reactor.sweep(vary={"bed.mass": [1, 2], "inlet.T": [880, 900]}, at=[0.01, 1], jobs=2)
with tempfile.TemporaryDirectory() as d:
    subprocess.run([sys.argv[1], "sweep", "--vary", "bed.mass=1,2", "--vary", "inlet.T=880,900",
                    "--at", "0.01,1", "-j", "2", "--csv", d], check=True, capture_output=True)
    with open(f"{d}/sweep.csv", newline="") as f:
        rows = list(csv.reader(f))
bits = lambda v: np.float64(v).view(np.uint64)
same = list(got.dtype.names) == rows[0] and len(got) == len(rows) - 1 and all(
    (got[c][i] == v) if c in ("status", "best_time") else bits(got[c][i]) == bits(float(v) if v else math.nan)
    for i, row in enumerate(sorted(rows[1:], key=lambda row: int(row[0])))
    for c, v in zip(rows[0], row) if c != "wall_s")
print(f"sweep sweep.csv: {'same' if same else 'differs from the host'}")
maps = open("/proc/self/maps").read().splitlines()
print(f"version {morvel.__version__}")
print("loaded", *sorted({line.split()[-1] for line in maps if "libmorvel" in line}))
EOF
) || fail "the installed Linux wheel failed: $out"
echo "$out" | sed 's/^/  wheel: /' >&2
[ "$(echo "$out" | grep -c ': same$')" -eq 9 ] || fail "the Linux wheel's functions, reactor or sweep differ from morvel-host call, reactor and sweep"
echo "$out" | grep -qx "version $version" || fail "the installed package is not version $version"
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
echo "$out" | grep -qx "loaded $site/morvel/libmorvel.so $site/morvel/libmorvel_reactor.so $site/morvel/libmorvel_sweep.so" ||
  fail "the installed package did not load the libraries it carries"

echo "check_archives: $(basename "$zip"), $(basename "$tgz"), $(basename "$deb"), the two wheels and SHA256SUMS hold" >&2
