#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Every source file of the tree says its licence, ISC, on its first or
# second line (after a #! line): C, C++, shell, Python, CMake, the manual
# pages, the completions, the linker script and the package's rules. Build
# directories and the generated example are left out.
#
#   bash tests/spdx_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: spdx_test.sh SOURCE_DIR}
cd "$src"
missing=0
checked=0
while IFS= read -r -d '' f; do
  checked=$((checked + 1))
  if ! head -n 2 "$f" | grep -q 'SPDX-License-Identifier: ISC'; then
    echo "no SPDX-License-Identifier: ISC line: ${f#./}"
    missing=1
  fi
done < <(find . \( -path './build*' -o -path './.git' -o -path './obj-*' -o -path './debian/tmp' \
  -o -path './debian/soundkit*' -o -path './debian/libsoundkit*' -o -path './debian/.debhelper' \
  -o -path './node_modules' \) -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \
  -o -name '*.sh' -o -name '*.py' -o -name 'CMakeLists.txt' -o -name '*.cmake' -o -name '*.cmake.in' \
  -o -name '*.pc.in' -o -name '*.[15]' -o -name '*.bash' -o -name '_soundkit' -o -name '*.map' \
  -o -path './debian/rules' -o -path './.ci/run' \) -print0)
echo "$checked files checked"
[ "$checked" -gt 50 ] || { echo "FAIL: only $checked files found under $src"; exit 1; }
exit $missing
