#!/usr/bin/env bash
# Builds the release of the committed HEAD twice and compares the two
# SHA256SUMS: each build from a fresh clone (no build tree carried over), at
# paths of different lengths, the second one cloned and built under umask
# 077 and, when run as root, as a throwaway user made for it (another uid,
# gid and user name).  Without root the second build runs as the same user,
# and says so.  Uncommitted changes are not built.
#
#   tests/release/reproducible.sh [SHA256SUMS]
#     SHA256SUMS  sums that must match as well (scripts/release --twice
#                 passes those of dist/, built in the working tree)
#
# Takes two release builds without the test suites (about a minute each on
# four cores).
set -euo pipefail
src=$(realpath "$(dirname "$0")/../..")
also=${1:+$(realpath "$1")}
"$src/scripts/deps" # as the invoking user: the throwaway one has no sudo

work=$(mktemp -d /tmp/morvel-reproducible.XXXXXX)
chmod 755 "$work" # the second user reads the bundle and works below here
user=
keep=0
cleanup() {
  if [ -n "$user" ]; then
    # Wine's server may outlive the build by a few seconds.
    for _ in $(seq 30); do pgrep -u "$user" >/dev/null || break; sleep 1; done
    userdel "$user" 2>/dev/null || echo "reproducible: could not remove the user $user" >&2
  fi
  if [ $keep -eq 1 ]; then
    echo "reproducible: both builds kept in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

commit=$(git -C "$src" rev-parse HEAD)
[ -z "$(git -C "$src" status --porcelain)" ] ||
  echo "reproducible: uncommitted changes in $src are not built, only HEAD ${commit:0:12}" >&2
git -C "$src" bundle create "$work/head.bundle" HEAD 2>/dev/null
chmod 644 "$work/head.bundle"

runas=() second_home=$work/home why=
if [ "$(id -u)" -ne 0 ]; then
  why="not root, and making a second user needs root"
elif ! useradd --user-group --create-home --home-dir "$second_home" --shell /bin/bash \
    "morvel-repro-$$" >/dev/null; then
  why="useradd failed"
else
  user=morvel-repro-$$
  runas=(runuser -u "$user" --)
fi
if [ -n "$user" ]; then
  who="$(id -un) ($(id -u):$(id -g)), then $user ($(id -u "$user"):$(id -g "$user"))"
else
  mkdir -p "$second_home"
  who="$(id -un) ($(id -u):$(id -g)) both times, no second user: $why"
  echo "reproducible: the second user skipped ($why); both builds run as $(id -un)" >&2
fi

# build WHERE HOME UMASK RUNAS...: clones HEAD into WHERE and runs the
# release there in a clean environment; its log goes to WHERE.log.
build() {
  local where=$1 home=$2 mask=$3
  shift 3
  local start=$SECONDS
  echo "== reproducible: building ${commit:0:12} in $where (umask $mask)" >&2
  if ! "$@" env -i HOME="$home" PATH="$PATH" LANG=C.UTF-8 bash -c '
      umask "$1" && git -c advice.detachedHead=false clone -q "$2" "$3" &&
      cd "$3" && scripts/release --skip-suites' _ "$mask" "$work/head.bundle" "$where" \
      >"$where.log" 2>&1; then
    keep=1
    tail -n 30 "$where.log" >&2
    echo "reproducible: the release in $where failed (log: $where.log)" >&2
    exit 1
  fi
  echo "   $((SECONDS - start)) s" >&2
}

build "$work/a" "$work" 022
build "$second_home/a-second-clone-at-a-longer-path" "$second_home" 077 "${runas[@]}"
sums_a=$work/a/dist/SHA256SUMS
sums_b=$second_home/a-second-clone-at-a-longer-path/dist/SHA256SUMS

echo "== reproducible: $who" >&2
echo "-- $sums_a" >&2
cat "$sums_a" >&2
echo "-- $sums_b" >&2
cat "$sums_b" >&2
if ! cmp -s "$sums_a" "$sums_b"; then
  keep=1
  diff "$sums_a" "$sums_b" >&2 || true
  echo "reproducible: the two builds of ${commit:0:12} differ" >&2
  exit 1
fi
if [ -n "$also" ] && ! cmp -s "$sums_a" "$also"; then
  keep=1
  diff "$sums_a" "$also" >&2 || true
  echo "reproducible: $also differs from the clones' builds of ${commit:0:12}" >&2
  exit 1
fi
echo "reproducible: the builds of ${commit:0:12} agree byte for byte${also:+, and with $also}" >&2
