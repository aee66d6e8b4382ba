#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The kit's dependencies are named once, in scripts/packages.txt; the places
# that have to name them again agree with it:
#   docs/install.md's first apt-get line   = groups demo + build
#   docs/install.md's second apt-get line  = group test
#   debian/control's Build-Depends         = demo + build without the
#     build-essential ones ("[amd64]" where noted), test with <!nocheck>,
#     and debhelper-compat
# Each comparison prints what one side has and the other lacks.
#
#   bash tests/packages_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: packages_test.sh SOURCE_DIR}
list=$src/scripts/packages.txt
failed=0

# The list's packages of the given groups as "name notes..." lines.
group() {
  awk -v groups=" $* " '
    /^[ \t]*(#|$)/ { next }
    /^\[.*\]$/ { group = substr($0, 2, length($0) - 2); next }
    index(groups, " " group " ") { $1 = $1; print }
  ' "$list"
}
compare() {  # compare WHAT EXPECTED ACTUAL (newline-separated entries)
  local what=$1 expected actual
  expected=$(printf '%s\n' "$2" | sed '/^$/d' | sort)
  actual=$(printf '%s\n' "$3" | sed '/^$/d' | sort)
  if [ "$expected" != "$actual" ]; then
    echo "FAIL: $what disagrees with scripts/packages.txt"
    comm -23 <(echo "$expected") <(echo "$actual") | sed 's/^/  missing: /'
    comm -13 <(echo "$expected") <(echo "$actual") | sed 's/^/  not in the list: /'
    failed=1
  else
    echo "ok: $what ($(echo "$actual" | wc -l) packages)"
  fi
}

# docs/install.md: the apt-get lines that install by name (not ./*.deb).
mapfile -t lines < <(grep -E '^sudo apt-get install --no-install-recommends [^.]' \
  "$src/docs/install.md" | sed 's/^sudo apt-get install --no-install-recommends //')
[ "${#lines[@]}" -eq 2 ] ||
  { echo "FAIL: docs/install.md has ${#lines[@]} apt-get lines by name, not 2"; exit 1; }
compare "docs/install.md's build line" "$(group demo build | cut -d' ' -f1)" \
  "$(echo "${lines[0]}" | tr ' ' '\n')"
compare "docs/install.md's test line" "$(group test | cut -d' ' -f1)" \
  "$(echo "${lines[1]}" | tr ' ' '\n')"

# debian/control: the Build-Depends field, one entry a line, spaces squeezed.
actual=$(awk '
  /^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
  on && /^[ \t]/ { print; next }
  { on = 0 }
' "$src/debian/control" | tr -d '\n' | tr ',' '\n' | sed 's/^[ \t]*//; s/[ \t]*$//; s/[ \t]\+/ /g')
expected=$(
  echo "debhelper-compat (= 13)"
  group demo build | awk '!/ build-essential( |$)/ { print $1 (/ amd64( |$)/ ? " [amd64]" : "") }'
  group test | awk '{ print $1 (/ amd64( |$)/ ? " [amd64]" : "") " <!nocheck>" }')
compare "debian/control's Build-Depends" "$expected" "$actual"

exit $failed
