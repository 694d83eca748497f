#!/usr/bin/env bash
# Builds two releases with tools/release.sh, as an administrator downloads them: this tree's
# version (signed with a throwaway certificate made here) and the next patch version (for the
# upgrade test, tests/release/msi.sh), then checks what an administrator and the package managers
# read: SHA256SUMS verifies, the zip holds the five files, the SBOM, Scoop and winget files name the
# same version and the same hashes and ProductCode, the signatures are there.
#
#   packages.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
failures=0
check() {  # check WHAT COMMAND...: one named expectation
  local what=$1
  shift
  if ! "$@"; then echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

version=$(sed -n 's/^project(kovi VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
next=${version%.*}.$((${version##*.} + 1))
rm -rf "$work"
mkdir -p "$work/key"

# A throwaway code-signing certificate, as a PKCS#12 file with a password.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kovi test signer" \
        -addext "extendedKeyUsage=codeSigning" -keyout "$work/key/key.pem" -out "$work/key/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key/key.pem" -in "$work/key/cert.pem" -passout pass:throwaway \
        -out "$work/key/signer.pfx"

export KOVI_RELEASE_JOBS=4
KOVI_SIGN_PFX=$work/key/signer.pfx KOVI_SIGN_PASSWORD=throwaway KOVI_RELEASE_BUILD_DIR=$work/build-a \
  "$source_dir/tools/release.sh" "$work/a" >/dev/null
KOVI_VERSION=$next KOVI_RELEASE_BUILD_DIR=$work/build-b "$source_dir/tools/release.sh" "$work/b" >/dev/null
rm -rf "$work/build-a" "$work/build-b"

# A signing that fails must stop the release, not ship unsigned files.
check "a release with a wrong signing password fails" \
  bash -c "! KOVI_SIGN_PFX='$work/key/signer.pfx' KOVI_SIGN_PASSWORD=wrong KOVI_RELEASE_BUILD_DIR='$work/build-c' \
           '$source_dir/tools/release.sh' '$work/c' >/dev/null 2>&1"
rm -rf "$work/build-c" "$work/c"

dist=$work/a
zip=kovi-$version-windows-x64.zip
msi=kovi-$version-windows-x64.msi
for file in "$zip" "$msi" "kovi-$version.spdx.json" scoop/kovi.json SHA256SUMS; do
  check "dist has $file" test -s "$dist/$file"
done
check "SHA256SUMS verifies" bash -c "cd '$dist' && sha256sum --quiet -c SHA256SUMS"
listed=$(cd "$dist" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort)
check "SHA256SUMS names every file" test "$listed" = "$(awk '{ print $2 }' "$dist/SHA256SUMS")"
check "the zip holds the five files" test "$(unzip -Z1 "$dist/$zip" | LC_ALL=C sort | tr '\n' ' ')" = \
  "LICENSE README.md THIRD-PARTY-NOTICES.txt kovi.dsc.resource.json kovi.exe "

mkdir -p "$work/unzipped"
unzip -q -o "$dist/$zip" -d "$work/unzipped"
check "the zip's DSC manifest names the version" grep -q "\"version\": \"$version\"" "$work/unzipped/kovi.dsc.resource.json"
for signed in "$work/unzipped/kovi.exe" "$dist/$msi"; do
  check "$(basename "$signed") carries a valid signature of the test signer" \
    bash -c "osslsigncode verify -CAfile '$work/key/cert.pem' -in '$signed' 2>&1 | grep -q 'Signature verification: ok'"
done
mkdir -p "$work/unzipped-b"
unzip -q -o "$work/b/kovi-$next-windows-x64.zip" kovi.exe -d "$work/unzipped-b"
check "a release without KOVI_SIGN_PFX is not signed" \
  bash -c "! osslsigncode verify -CAfile '$work/key/cert.pem' -in '$work/unzipped-b/kovi.exe' >/dev/null 2>&1"

zip_hash=$(sha256sum "$dist/$zip" | cut -d' ' -f1)
msi_hash=$(sha256sum "$dist/$msi" | cut -d' ' -f1)
exe_hash=$(sha256sum "$work/unzipped/kovi.exe" | cut -d' ' -f1)
product_code=$(msiinfo export "$dist/$msi" Property | awk -F'\t' '$1 == "ProductCode" { print $2 }' | tr -d '\r')
msi_version=$(msiinfo export "$dist/$msi" Property | awk -F'\t' '$1 == "ProductVersion" { print $2 }' | tr -d '\r')
check "the MSI's ProductVersion is $version" test "$msi_version" = "$version"
next_code=$(msiinfo export "$work/b/kovi-$next-windows-x64.msi" Property | awk -F'\t' '$1 == "ProductCode" { print $2 }' | tr -d '\r')
check "each version has its own ProductCode" test -n "$product_code" -a "$product_code" != "$next_code"

python3 - "$dist" "$version" "$zip_hash" "$msi_hash" "$exe_hash" "$product_code" <<'PY' || failures=$((failures + 1))
import json, os, sys
dist, version, zip_hash, msi_hash, exe_hash, product_code = sys.argv[1:]
problems = []
def expect(what, ok):
    if not ok:
        problems.append(what)

scoop = json.load(open(os.path.join(dist, "scoop", "kovi.json")))
expect("scoop version", scoop.get("version") == version)
expect("scoop hash is the zip's", scoop.get("hash") == zip_hash)
expect("scoop url names the zip", scoop.get("url", "").endswith(f"/kovi-{version}-windows-x64.zip"))
expect("scoop bin", scoop.get("bin") == "kovi.exe")

sbom = json.load(open(os.path.join(dist, f"kovi-{version}.spdx.json")))
expect("SPDX 2.3", sbom.get("spdxVersion") == "SPDX-2.3" and sbom.get("dataLicense") == "CC0-1.0")
packages = {p["name"]: p for p in sbom.get("packages", [])}
kovi = packages.get("kovi", {})
expect("SBOM kovi version", kovi.get("versionInfo") == version)
expect("SBOM kovi licence", kovi.get("licenseDeclared") == "MIT")
expect("SBOM kovi.exe hash", {"algorithm": "SHA256", "checksumValue": exe_hash} in kovi.get("checksums", []))
for name in ("zlib", "nlohmann-json", "mingw-w64-runtime", "winpthreads", "gcc-runtime"):
    package = packages.get(name)
    expect(f"SBOM names {name}", package is not None)
    if package:
        expect(f"SBOM {name} has a version", package.get("versionInfo") not in (None, "", "NOASSERTION"))
        expect(f"SBOM {name} has a licence", package.get("licenseDeclared") not in (None, "", "NOASSERTION"))
        expect(f"SBOM: kovi links {name}", {"spdxElementId": kovi.get("SPDXID"), "relationshipType": "STATIC_LINK",
                                            "relatedSpdxElement": package["SPDXID"]} in sbom.get("relationships", []))

def yaml(path):  # the flat "Key: value" lines of a winget manifest
    values = {}
    for line in open(path):
        if ":" in line and not line.startswith(("#", " ", "-")):
            key, _, value = line.partition(":")
            values[key.strip()] = value.strip().strip("'")
    return values

folder = os.path.join(dist, "winget", "manifests", "k", "kovi", "kovi", version)
files = {kind: yaml(os.path.join(folder, name)) for kind, name in
         (("version", "kovi.kovi.yaml"), ("installer", "kovi.kovi.installer.yaml"),
          ("defaultLocale", "kovi.kovi.locale.en-US.yaml"))}
for kind, values in files.items():
    expect(f"winget {kind} version", values.get("PackageVersion") == version)
    expect(f"winget {kind} type", values.get("ManifestType") == kind)
    expect(f"winget {kind} schema", values.get("ManifestVersion", "").count(".") == 2)
installer = open(os.path.join(folder, "kovi.kovi.installer.yaml")).read()
expect("winget installer hash is the MSI's", f"InstallerSha256: {msi_hash.upper()}" in installer)
expect("winget ProductCode is the MSI's", files["installer"].get("ProductCode") == product_code)
expect("winget installer is the MSI", f"/kovi-{version}-windows-x64.msi" in installer)
for problem in problems:
    print("FAILED:", problem, file=sys.stderr)
sys.exit(1 if problems else 0)
PY

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "releases $version (signed) and $next checked"
