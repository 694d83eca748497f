#!/usr/bin/env bash
# Builds a release of kovi from this tree into dist/ (or OUT_DIR): kovi.exe alone, in a fresh build
# folder, then the zip, the MSI, SHA256SUMS, the SPDX SBOM and the Scoop and winget manifests.
#
#   tools/release.sh [OUT_DIR]
#
# Environment:
#   KOVI_VERSION=X.Y.Z        another version than CMakeLists.txt's
#   KOVI_SIGN_PFX, KOVI_SIGN_PASSWORD
#                             sign kovi.exe and the MSI (Authenticode, SHA-256) with this PKCS#12
#   KOVI_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamp server for the signatures
#   KOVI_RELEASE_URL          where the files will be downloaded from (the manifests' URLs)
#   KOVI_RELEASE_BUILD_DIR    the build folder (default build/dist), emptied first
#   KOVI_RELEASE_JOBS         parallel compile jobs (default: every processor)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/dist}" && cd "${1:-$root/dist}" && pwd)
build=${KOVI_RELEASE_BUILD_DIR:-$root/build/dist}
jobs=${KOVI_RELEASE_JOBS:-$(nproc)}
fail() { echo "release: $*" >&2; exit 1; }

"$root/tools/setup.sh" packages
if [ -n "${KOVI_SIGN_PFX:-}" ]; then
  [ -f "$KOVI_SIGN_PFX" ] || fail "KOVI_SIGN_PFX names no file: $KOVI_SIGN_PFX"
  [ -n "${KOVI_SIGN_PASSWORD+set}" ] || fail "KOVI_SIGN_PFX is set without KOVI_SIGN_PASSWORD"
fi

# kovi.exe alone: no tests, warnings are errors, nothing left from an earlier build.
rm -rf "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DKOVI_TESTS=OFF -DKOVI_WERROR=ON -DKOVI_VERSION="${KOVI_VERSION:-}" >/dev/null
cmake --build "$build" --target kovi -j "$jobs" >/dev/null
version=$(sed -n 's/^#define KOVI_VERSION_NARROW "\(.*\)"$/\1/p' "$build/gen/version.h")
[ -n "$version" ] || fail "no version in $build/gen/version.h"
# The files' dates in the zip are the commit's, so that the zip of a commit is always the same.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}

stage=$build/stage
mkdir -p "$stage"
cp "$build/bin/kovi.exe" "$build/bin/kovi.dsc.resource.json" "$stage/"
cp "$root/README.md" "$root/LICENSE" "$root/THIRD-PARTY-NOTICES.txt" "$stage/"

sign() {
  [ -n "${KOVI_SIGN_PFX:-}" ] || return 0
  local file=$1 timestamp=()
  [ -z "${KOVI_SIGN_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$KOVI_SIGN_TIMESTAMP_URL")
  osslsigncode sign -pkcs12 "$KOVI_SIGN_PFX" -pass "$KOVI_SIGN_PASSWORD" -h sha256 -n kovi \
               -i "${KOVI_RELEASE_URL:-https://github.com/kovi-authors/kovi}" "${timestamp[@]}" \
               -in "$file" -out "$file.signed" >/dev/null || fail "signing $file failed"
  mv "$file.signed" "$file"
}
sign "$stage/kovi.exe"

rm -rf "$out"
mkdir -p "$out"
zip_name=kovi-$version-windows-x64.zip
msi_name=kovi-$version-windows-x64.msi
files=(kovi.exe kovi.dsc.resource.json README.md LICENSE THIRD-PARTY-NOTICES.txt)
(cd "$stage" && touch -d "@$epoch" "${files[@]}" && TZ=UTC zip -q -X -D "$out/$zip_name" "${files[@]}")

# The MSI: wixl builds it from res/msi/kovi.wxs, msibuild adds the PATH entry and the upgrade steps.
python3 "$root/tools/release_files.py" msi-source --version "$version" --stage stage \
        --template "$root/res/msi/kovi.wxs" --out "$build/kovi.wxs" --tables "$build/msi"
(cd "$build" && wixl -a x64 -o "$msi_name" kovi.wxs 2>wixl.log) || { cat "$build/wixl.log" >&2; fail "wixl failed"; }
msiinfo export "$build/$msi_name" InstallExecuteSequence >"$build/msi/InstallExecuteSequence.idt"
python3 "$root/tools/release_files.py" msi-sequence --tables "$build/msi"
for table in Environment CustomAction InstallExecuteSequence; do
  msibuild "$build/$msi_name" -i "$build/msi/$table.idt" || fail "msibuild could not import $table"
done
sign "$build/$msi_name"
cp "$build/$msi_name" "$out/"

product_code=$(msiinfo export "$out/$msi_name" Property | awk -F'\t' '$1 == "ProductCode" { print $2 }' | tr -d '\r')
upgrade_code=$(msiinfo export "$out/$msi_name" Property | awk -F'\t' '$1 == "UpgradeCode" { print $2 }' | tr -d '\r')
python3 "$root/tools/release_files.py" manifests --version "$version" --out "$out" --zip "$out/$zip_name" \
        --msi "$out/$msi_name" --exe "$stage/kovi.exe" --product-code "$product_code" --upgrade-code "$upgrade_code" \
        --epoch "$epoch" --commit "$(git -C "$root" rev-parse HEAD 2>/dev/null || echo unknown)" \
        --url "${KOVI_RELEASE_URL:-https://github.com/kovi-authors/kovi/releases/download/v$version}"

(cd "$out" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
echo "release: kovi $version in $out"
