#!/usr/bin/env python3
"""The generated files of a release, for tools/release.sh.

  msi-source    res/msi/kovi.wxs with the version, the codes and the staged files filled in, and the
                tables wixl cannot write (the machine PATH entry, the upgrade steps)
  msi-sequence  the upgrade steps and the PATH actions added to the exported InstallExecuteSequence
  manifests     the SPDX SBOM, the Scoop manifest and the winget manifests
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid

# The MSI's UpgradeCode never changes: it is what makes a later kovi upgrade an earlier one.
UPGRADE_CODE = "95FB6C26-68CE-49F1-ACDD-5E046C6EA2B7"
# The one component (Program Files\kovi and its files) keeps its code across versions.
COMPONENT_CODE = "396F107A-6052-4D1E-A48B-D7CCD935859B"
# Product and package codes are derived from the version (and the files), so that a release is
# the same whenever it is built, while each version has its own.
CODE_NAMESPACE = uuid.UUID("6D784CA4-59BE-4B76-9F96-DAC4A5AE313F")
HOMEPAGE = "https://github.com/kovi-authors/kovi"
PACKAGE_ID = "kovi.kovi"
# The latest manifest schema the community repository accepts.
WINGET_SCHEMA = "1.12.0"


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def code(*words):
    return str(uuid.uuid5(CODE_NAMESPACE, " ".join(words))).upper()


def product_code(version):
    return code("product", version)


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", newline="\n") as f:
        f.write(text)


# The upgrade steps, each `kovi msi STEP` run with the kovi.exe in Program Files\kovi. A type 34
# action runs a command line in a folder, as the installing administrator, before anything changes;
# a type 18 action runs the kovi.exe just installed; 1024 deferred, 2048 as the local system account,
# 64 the result is not checked. Steps that run an earlier kovi.exe go through cmd's "if exist": where
# an upgrade has set kovi.exe aside there is nothing to check.
def earlier_kovi(step):
    return f'"[System64Folder]cmd.exe" /c if exist "[INSTALLDIR]kovi.exe" "[INSTALLDIR]kovi.exe" msi {step}'


STEPS = [
    # A removal (not the one of an upgrade) is refused while services run from kovi.exe.
    ("KoviCheckRemoval", 34, "INSTALLDIR", earlier_kovi("check-removal"),
     'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE', 1390),
    # Before an upgrade removes the earlier version: its kovi.exe moves aside, so that the services
    # that run from it keep running and nothing is left for the removal to find in use. (Windows
    # marks the earlier version's removal with UPGRADINGPRODUCTCODE, Wine does not: the step
    # belongs to the version that upgrades, and the check above finds no kovi.exe then.)
    ("KoviSetAside", 34, "INSTALLDIR", earlier_kovi("set-aside"), 'WIX_UPGRADE_DETECTED AND NOT REMOVE~="ALL"', 1395),
    # After the new files: the services that ran the earlier kovi.exe restart on the new one.
    ("KoviRestartServices", 18 + 1024 + 2048 + 64, "kovi.exe", "msi restart", 'NOT REMOVE~="ALL"', 4050),
]
# The PATH entry (the standard environment actions, which wixl does not schedule).
PATH_ACTIONS = [("RemoveEnvironmentStrings", "", 3300), ("WriteEnvironmentStrings", "", 5200)]


def msi_source(args):
    with open(os.path.join(os.path.dirname(args.out), args.stage, "kovi.exe"), "rb") as f:
        exe_hash = hashlib.sha256(f.read()).hexdigest()
    fill = {
        "VERSION": args.version,
        "PRODUCT_CODE": product_code(args.version),
        "PACKAGE_CODE": code("package", args.version, exe_hash),
        "UPGRADE_CODE": UPGRADE_CODE,
        "COMPONENT_CODE": COMPONENT_CODE,
        "HOMEPAGE": HOMEPAGE,
        # wixl takes the files' paths relative to the folder it runs in.
        "STAGE": args.stage,
    }
    with open(args.template) as f:
        text = f.read()
    text = re.sub(r"@([A-Z_]+)@", lambda m: fill[m.group(1)] if m.group(1) in fill else m.group(0), text)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        sys.exit("release: the MSI source names unknown values: " + " ".join(sorted(set(left))))
    write(args.out, text)
    # "[~];[INSTALLDIR]" appends the folder to the machine PATH; "*" removes it at removal.
    write(os.path.join(args.tables, "Environment.idt"),
          "Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\n"
          "PathAdd\t*PATH\t[~];[INSTALLDIR]\tMain\n")
    rows = "".join(f"{name}\t{kind}\t{source}\t{target}\t\n" for name, kind, source, target, _, _ in STEPS)
    write(os.path.join(args.tables, "CustomAction.idt"),
          "Action\tType\tSource\tTarget\tExtendedType\ns72\ti2\tS72\tS255\tI4\nCustomAction\tAction\n" + rows)


def msi_sequence(args):
    path = os.path.join(args.tables, "InstallExecuteSequence.idt")
    with open(path) as f:
        lines = [line.rstrip("\r\n") for line in f]
    known = {line.split("\t")[0] for line in lines[3:]}
    added = [(name, condition, sequence) for name, _, _, _, condition, sequence in STEPS] + PATH_ACTIONS
    for name, condition, sequence in added:
        if name not in known:
            lines.append(f"{name}\t{condition}\t{sequence}")
    write(path, "\n".join(lines) + "\n")


def upstream_version(package):
    """The upstream version of a Debian package the build linked, or NOASSERTION elsewhere."""
    try:
        text = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                              check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "NOASSERTION"
    text = re.sub(r"^[0-9]+:", "", text)
    return re.split(r"[-+~]", text)[0] or "NOASSERTION"


# What kovi.exe links statically, with the Debian package it comes from.
COMPONENTS = [
    ("zlib", "libz-mingw-w64-dev", "Zlib", "https://zlib.net/", "Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler"),
    ("nlohmann-json", "nlohmann-json3-dev", "MIT", "https://github.com/nlohmann/json",
     "Copyright (c) 2013-2022 Niels Lohmann"),
    ("mingw-w64-runtime", "mingw-w64-x86-64-dev", "ZPL-2.1", "https://www.mingw-w64.org/",
     "Copyright (c) 2009-2016 the mingw-w64 project"),
    ("winpthreads", "mingw-w64-x86-64-dev", "MIT AND BSD-3-Clause", "https://www.mingw-w64.org/",
     "Copyright (c) 2011-2016 the mingw-w64 project; Copyright (c) 2010 Lockless Inc."),
    ("gcc-runtime", "gcc-mingw-w64-x86-64-posix", "GPL-3.0-or-later WITH GCC-exception-3.1", "https://gcc.gnu.org/",
     "Copyright (C) Free Software Foundation, Inc."),
]


def sbom(args, created):
    def spdx_id(name):
        return "SPDXRef-Package-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)

    packages = [{
        "name": "kovi",
        "SPDXID": spdx_id("kovi"),
        "versionInfo": args.version,
        "supplier": "Organization: the kovi authors",
        "downloadLocation": args.url + "/" + os.path.basename(args.zip),
        "homepage": HOMEPAGE,
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(args.exe)}],
        "licenseConcluded": "MIT",
        "licenseDeclared": "MIT",
        "copyrightText": "Copyright (c) the kovi authors",
        "sourceInfo": "built from commit " + args.commit,
        "primaryPackagePurpose": "APPLICATION",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": spdx_id("kovi")}]
    for name, package, licence, homepage, copyright in COMPONENTS:
        packages.append({
            "name": name,
            "SPDXID": spdx_id(name),
            "versionInfo": upstream_version(package),
            "downloadLocation": "NOASSERTION",
            "homepage": homepage,
            "filesAnalyzed": False,
            "licenseConcluded": licence,
            "licenseDeclared": licence,
            "copyrightText": copyright,
            "primaryPackagePurpose": "LIBRARY",
        })
        relationships.append({"spdxElementId": spdx_id("kovi"), "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": spdx_id(name)})
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"kovi-{args.version}",
        "documentNamespace": f"{HOMEPAGE}/spdx/kovi-{args.version}-{sha256(args.exe)[:16]}",
        "creationInfo": {"created": created, "creators": ["Organization: the kovi authors", "Tool: tools/release.sh"]},
        "packages": packages,
        "relationships": relationships,
    }


def winget(args):
    header = "# Created by tools/release.sh, to be submitted to the winget community repository.\n"
    common = f"PackageIdentifier: {PACKAGE_ID}\nPackageVersion: {args.version}\n"
    tail = lambda kind: f"ManifestType: {kind}\nManifestVersion: {WINGET_SCHEMA}\n"
    schema = lambda kind: f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{kind}.{WINGET_SCHEMA}.schema.json\n"
    msi_url = args.url + "/" + os.path.basename(args.msi)
    files = {
        f"{PACKAGE_ID}.yaml": schema("version") + header + common + "DefaultLocale: en-US\n" + tail("version"),
        f"{PACKAGE_ID}.installer.yaml": schema("installer") + header + common +
        "InstallerType: msi\nScope: machine\nInstallModes:\n- interactive\n- silent\n- silentWithProgress\n"
        "UpgradeBehavior: install\nCommands:\n- kovi\n"
        f"ProductCode: '{{{args.product_code.strip('{}')}}}'\n"
        f"AppsAndFeaturesEntries:\n- UpgradeCode: '{{{args.upgrade_code.strip('{}')}}}'\n"
        "Installers:\n- Architecture: x64\n"
        f"  InstallerUrl: {msi_url}\n  InstallerSha256: {sha256(args.msi).upper()}\n" + tail("installer"),
        f"{PACKAGE_ID}.locale.en-US.yaml": schema("defaultLocale") + header + common +
        "PackageLocale: en-US\nPublisher: the kovi authors\n"
        f"PublisherUrl: {HOMEPAGE}\nPackageName: kovi\nPackageUrl: {HOMEPAGE}\nLicense: MIT\n"
        f"LicenseUrl: {HOMEPAGE}/blob/main/LICENSE\n"
        "ShortDescription: Runs any ordinary program as a Windows service, supervised, with its output in rotated files.\n"
        "Moniker: kovi\nTags:\n- service\n- windows-service\n- supervisor\n" + tail("defaultLocale"),
    }
    folder = os.path.join(args.out, "winget", "manifests", "k", "kovi", "kovi", args.version)
    for name, text in files.items():
        write(os.path.join(folder, name), text)


def manifests(args):
    created = datetime.datetime.fromtimestamp(int(args.epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    write(os.path.join(args.out, f"kovi-{args.version}.spdx.json"), json.dumps(sbom(args, created), indent=2) + "\n")
    scoop = {
        "version": args.version,
        "description": "Runs any ordinary program as a Windows service, supervised, with its output in rotated files.",
        "homepage": HOMEPAGE,
        "license": "MIT",
        "url": args.url + "/" + os.path.basename(args.zip),
        "hash": sha256(args.zip),
        "bin": "kovi.exe",
    }
    write(os.path.join(args.out, "scoop", "kovi.json"), json.dumps(scoop, indent=4) + "\n")
    winget(args)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    source = commands.add_parser("msi-source")
    for option in ("--version", "--stage", "--template", "--out", "--tables"):
        source.add_argument(option, required=True)
    commands.add_parser("msi-sequence").add_argument("--tables", required=True)
    made = commands.add_parser("manifests")
    for option in ("--version", "--out", "--zip", "--msi", "--exe", "--product-code", "--upgrade-code", "--epoch",
                   "--commit", "--url"):
        made.add_argument(option, required=True)
    args = parser.parse_args()
    {"msi-source": msi_source, "msi-sequence": msi_sequence, "manifests": manifests}[args.command](args)


if __name__ == "__main__":
    main()
