#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Checks the Debian packages round trip: builds the binary packages from a
# copy of the tree (dpkg-buildpackage -us -uc -b; the test suite itself is
# left to scripts/test.sh), checks them with lintian (no error, no warning
# that debian/ does not override with its reason), installs them with
# apt-get, checks that the files are where Debian puts them (and that lv2ls
# finds the plugin), imports the Python module with /usr/bin/python3, runs
# /usr/bin/levelride on the bundled example, builds
# and runs the example consumers against /usr alone, and removes the
# packages again, also when a step fails, so that later steps see the
# machine as it was.
#
# It installs into a dpkg database, so it runs in a clean root: run anywhere
# else it runs itself in a new one (scripts/clean-root.sh, the tree's
# committed state), and the host's packages are never installed or removed.
#
# Work happens in $SOUNDKIT_CHECK_DIR (default: a new temporary directory,
# removed at the end). Needs root or sudo for apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
if [ -z "${SOUNDKIT_CLEAN_ROOT:-}" ]; then
  exec bash scripts/clean-root.sh bash scripts/check-debian.sh
fi

bash scripts/install-packages.sh @demo @build dpkg-dev build-essential debhelper lintian lilv-utils \
  bash-completion man-db git
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

if [ -n "${SOUNDKIT_CHECK_DIR:-}" ]; then
  work=$SOUNDKIT_CHECK_DIR
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(mktemp -d)
fi
fail() { echo "check-debian: FAIL: $*" >&2; exit 1; }
packages=$(sed -n 's/^Package: *//p' debian/control)
# The packages carry the kit's own version.
version=$(sed -n 's/^project(soundkit VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
[ "$(dpkg-parsechangelog -S Version)" = "$version" ] ||
  fail "debian/changelog is at $(dpkg-parsechangelog -S Version), the kit at $version"

# Whatever happens from here on, the kit's packages leave the machine again.
remove_packages() {
  local installed=()
  for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" && installed+=("$p")
    dpkg-query -W -f='${Status}' "$p-dbgsym" 2>/dev/null | grep -q "ok installed" &&
      installed+=("$p-dbgsym")
  done
  if [ ${#installed[@]} -gt 0 ]; then
    echo "== removing ${installed[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o "DPkg::Lock::Timeout=${APT_LOCK_TIMEOUT:-600}" purge -y -qq "${installed[@]}" >/dev/null
  fi
}
cleanup() {
  remove_packages
  [ -n "${SOUNDKIT_CHECK_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
remove_packages

echo "== building the packages in $work"
# The tree as git sees it (tracked and new files, nothing ignored), so that
# no build directory of the worktree ends up in the packages.
mkdir -p "$work/soundkit"
git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -xf - -C "$work/soundkit"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}  # build jobs: JOBS, or the core count
(cd "$work/soundkit" &&
  DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b -Pnocheck \
    > "$work/build.log" 2>&1) || { tail -n 40 "$work/build.log"; fail "dpkg-buildpackage"; }
(cd "$work" && ls -1 ./*.deb | sed 's/^/  /')

echo "== lintian"
lintian --fail-on error,warning --display-info "$work"/*.changes ||
  fail "lintian reports an error or a warning not overridden in debian/"

# docs/install.md's own line, run where it says (the top of the tree), with
# apt-get's questions answered: it installs every package but the -dbgsym.
install_line=$(grep -m1 -E '^cd \.\. && sudo apt-get install \./' docs/install.md) ||
  fail "docs/install.md has no 'cd .. && sudo apt-get install ./...' line"
echo "== $install_line"
install_line=${install_line//sudo apt-get install/$sudo apt-get -y -qq install}
(cd "$work/soundkit" && DEBIAN_FRONTEND=noninteractive bash -c "$install_line" >/dev/null) ||
  fail "docs/install.md's apt-get line"
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    fail "docs/install.md's apt-get line does not install $p"
  ! dpkg-query -W -f='${Status}' "$p-dbgsym" 2>/dev/null | grep -q "ok installed" ||
    fail "docs/install.md's apt-get line installs $p-dbgsym"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
completions=$(pkg-config --variable=completionsdir bash-completion)
for f in /usr/bin/levelride /usr/bin/lagstream /usr/bin/lagpeek /usr/bin/levelcurve \
         /usr/share/man/man1/levelride.1.gz /usr/share/man/man1/levelcurve.1.gz \
         /usr/share/man/man5/soundkit-params.5.gz \
         "$completions/levelride" "$completions/levelcurve" \
         "$completions/lagstream" "$completions/lagpeek" \
         /usr/share/zsh/vendor-completions/_soundkit /usr/share/man/man5/soundkit-params.5.gz \
         /usr/include/soundkit/delay.h /usr/include/soundkit/dynamics.h \
         "/usr/lib/$multiarch/pkgconfig/soundkit.pc" \
         "/usr/lib/$multiarch/cmake/soundkit/soundkitConfig.cmake" \
         "/usr/lib/$multiarch/libsoundkit_dynamics.a" "/usr/lib/$multiarch/libsoundkit_delay.a" \
         /usr/lib/lv2/soundkit.lv2/manifest.ttl \
         /usr/share/doc/soundkit/examples/README /usr/share/doc/soundkit/examples/programme.wav \
         /usr/share/doc/soundkit/examples/musical.keyed; do
  [ -e "$f" ] || fail "$f is not installed"
done
# The Python module where Debian's Python finds it, without PYTHONPATH.
(cd "$work" && env -u PYTHONPATH /usr/bin/python3 -c '
import numpy as np, soundkit
assert soundkit.__file__.startswith("/usr/lib/python3/dist-packages/"), soundkit.__file__
y = soundkit.levelride(np.zeros((1000, 2)), 48000, soundkit.Settings())
assert y.shape == (1240, 2) and not y.any()
print("  import soundkit:", soundkit.__file__)') || fail "python3-soundkit does not import and run"
for lib in delay dynamics; do
  soname=$(objdump -p "/usr/lib/$multiarch/libsoundkit_$lib.so" | sed -n 's/^ *SONAME *//p')
  [ -e "/usr/lib/$multiarch/$soname" ] || fail "libsoundkit_$lib: $soname is not installed"
  owner=$(dpkg-query -S "/usr/lib/$multiarch/$soname" | cut -d: -f1)
  echo "  $soname in $owner"
done
[ "$(man -w levelride)" = /usr/share/man/man1/levelride.1.gz ] || fail "man finds no levelride(1)"
# The plugin where hosts look by default (no LV2_PATH).
(unset LV2_PATH; lv2ls) | grep -qx urn:soundkit:lv2:dynamics-stereo ||
  fail "lv2ls does not list the installed plugin"

echo "== /usr/bin/levelride on the installed example, as its man page says"
examples=/usr/share/doc/soundkit/examples
cmp "$examples/programme.wav" "$src/examples/programme.wav" ||
  fail "$examples/programme.wav is not the tree's examples/programme.wav"
(cd "$work" && /usr/bin/levelride -q --plot run.svg "$examples/programme.wav" levelled.wav \
  "$examples/musical.keyed") || fail "levelride"
[ -s "$work/run.svg" ] || fail "levelride --plot wrote no picture"
# The output holds the input's samples plus the look-ahead, in its format.
in_size=$(stat -c %s "$src/examples/programme.wav")
out_size=$(stat -c %s "$work/levelled.wav")
[ "$out_size" -ge "$in_size" ] || fail "levelled.wav ($out_size bytes) is shorter than the input"
echo "  levelride wrote levelled.wav: $out_size bytes from $in_size"

bash scripts/check-consumers.sh /usr "$work/consumers"

echo "check-debian: the packages build, pass lintian, install, run and serve consumers"
