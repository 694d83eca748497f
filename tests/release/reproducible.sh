#!/usr/bin/env bash
# Two builds of the same commit, from two clones in two unrelated folders, give the same bytes:
# kovi.exe and the DSC manifest beside it. Exit 77 (skipped) outside a git checkout.
#
#   reproducible.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
commit=$(git -C "$source_dir" rev-parse HEAD 2>/dev/null) || { echo "not a git checkout: nothing to clone" >&2; exit 77; }
rm -rf "$work"
mkdir -p "$work"
build() {  # build FOLDER: a clone of the commit there, kovi.exe built in FOLDER/out
  local folder=$1
  git clone -q --no-checkout "$source_dir" "$folder"
  git -C "$folder" checkout -q "$commit"
  cmake -S "$folder" -B "$folder/out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$folder/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DKOVI_TESTS=OFF -DKOVI_WERROR=ON -DKOVI_VERSION= >/dev/null
  cmake --build "$folder/out" --target kovi -j 4 >/dev/null
}
build "$work/first/kovi"
build "$work/another/place/kovi-source"
status=0
for file in kovi.exe kovi.dsc.resource.json; do
  if ! cmp "$work/first/kovi/out/bin/$file" "$work/another/place/kovi-source/out/bin/$file"; then
    echo "FAILED: two builds of $commit give different $file" >&2
    status=1
  fi
done
[ $status -ne 0 ] || rm -rf "$work"
exit $status
