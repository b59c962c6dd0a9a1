#!/usr/bin/env python3
"""Rebuilds a release from a clean clone of its commit and compares every
file with the release.

  verify_rebuild.py RELEASE_FOLDER --firmware FILE [--source REPOSITORY]
                    [--deps-dir DIR] [--work DIR] [-D NAME=VALUE ...]
  verify_rebuild.py RELEASE_FOLDER --against REBUILT_RELEASE_FOLDER

RELEASE_FOLDER is the folder a release build wrote (build/<preset>/release).
Its manifest names the commit, the settings and the source date; the maker's
firmware image (FILE) must be the one it names. The script clones REPOSITORY
(by default the checkout it lies in) into a folder of its own, checks out the
commit, runs scripts/deps there (or takes the tool and library of DIR), builds
the release preset with the manifest's settings, unsigned, and compares each
file that SHA256SUMS lists. A signed updater is compared without its
signature: the rebuild must be the manifest's `unsigned sha256`, and the
manifest and SPDX document must be those of the release with the unsigned
updater's digest in place of the signed one's. -D passes more settings
(VANTREL_ICON_FILE, a tool or library of the maker's own) to the
configuration.

Exits 0 when every file matches, 1 when one differs or the release cannot be
rebuilt (a release from a checkout with changes, or from no checkout at all),
with the reason on the first line.
"""
import argparse
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "pylib"))

from vantrel import build_tree, release_manifest  # noqa: E402


class Refusal(Exception):
    pass


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def manifest_of(folder):
    names = sorted(pathlib.Path(folder).glob("*.release.txt"))
    if len(names) != 1:
        raise Refusal(f"{folder} holds no release manifest (*.release.txt): is it a release folder?")
    try:
        return names[0], release_manifest.parse(names[0].read_text(encoding="utf-8"))
    except ValueError as error:
        raise Refusal(str(error))


def run(argv, what, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)
    if result.returncode != 0:
        tail = "".join(f"  | {line}\n" for line in (result.stdout + result.stderr).strip().splitlines()[-25:])
        raise Refusal(f"{what} failed (exit status {result.returncode})\n{tail}")
    return result


def rebuild(release, manifest, args, work):
    """Builds the release again in `work`; returns its release folder."""
    top = manifest[""]
    commit = top.get("source commit", "")
    if not re.fullmatch(r"[0-9a-f]{40,64}", commit):
        raise Refusal(f"the release names no commit ({commit or 'no source commit line'}); it cannot be rebuilt "
                      f"from one")
    if top.get("source tree") != "clean":
        raise Refusal(f"the release was built from a checkout with changes ({top.get('source tree')}); it cannot "
                      f"be rebuilt from commit {commit}")
    firmware = manifest.get("firmware image", {})
    if sha256(args.firmware) != firmware.get("sha256"):
        raise Refusal(f"the firmware image {args.firmware} is not the release's (its sha256 is "
                      f"{firmware.get('sha256')})")
    source = args.source or run(["git", "-C", str(HERE), "rev-parse", "--show-toplevel"],
                                "finding the checkout of this script").stdout.strip()
    clone = work / "source"
    run(["git", "clone", "--quiet", "--no-checkout", source, str(clone)], f"cloning {source}")
    run(["git", "-C", str(clone), "checkout", "--quiet", "--detach", commit], f"checking out commit {commit}")
    env = {key: value for key, value in os.environ.items()
           if key not in ("SOURCE_DATE_EPOCH", "VANTREL_SIGNING_PASSPHRASE")}
    date = re.search(r"SOURCE_DATE_EPOCH (\d+), SOURCE_DATE_EPOCH of the build", top.get("source date", ""))
    if date:
        env["SOURCE_DATE_EPOCH"] = date.group(1)
    # Without --deps-dir the clone's scripts/deps builds them where the clone's
    # configuration looks by default.
    deps = [f"-DVANTREL_DEPS_DIR={pathlib.Path(args.deps_dir).resolve()}"] if args.deps_dir else []
    if not args.deps_dir:
        print(f"verify: building dfu-util and libusb with scripts/deps of commit {commit[:12]}", flush=True)
        run([str(clone / "scripts" / "deps")], "scripts/deps", env=env, cwd=clone)
    preset = "windows-release" if manifest["updater"]["file"].endswith(".exe") else "linux-release"
    options = [f"-DVANTREL_FIRMWARE_FILE={pathlib.Path(args.firmware).resolve()}",
               f"-DVANTREL_FIRMWARE_VERSION={top.get('firmware version', '')}",
               f"-DVANTREL_SUPPORT_ADDRESS={top.get('support address', '')}",
               f"-DVANTREL_DRIVER_TOOL_ADDRESS={top.get('driver tool address', '')}",
               f"-DVANTREL_COMPANY_NAME={top.get('company name', '')}", *deps]
    if top.get("qualification") == "passed":
        options.append(f"-DVANTREL_QUALIFY_LAYOUT={top.get('qualification layout', '').split(' ')[0]}")
    else:
        options.append("-DVANTREL_QUALIFICATION=OFF")
    options += [f"-D{setting}" for setting in args.setting]
    print(f"verify: building {preset} of commit {commit[:12]} in {clone}", flush=True)
    run(["cmake", "--preset", preset, *options], f"configuring {preset}", env=env, cwd=clone)
    run(["cmake", "--build", "--preset", preset, "--target", manifest["updater"]["file"].split(".")[0]],
        f"building {preset}", env=env, cwd=clone)
    return build_tree.preset_folder(preset, clone) / "release"


def listed(folder):
    """{name: sha256} of SHA256SUMS."""
    lines = (pathlib.Path(folder) / "SHA256SUMS").read_text(encoding="utf-8").splitlines()
    return {line[66:]: line[:64] for line in lines if len(line) > 66}


def without_signature(path):
    """The SHA-256 of a signed updater with its signature removed, or None
    where osslsigncode is not at hand."""
    tool = shutil.which("osslsigncode")
    if tool is None:
        return None
    with tempfile.TemporaryDirectory(prefix="vantrel-unsigned-") as folder:
        out = pathlib.Path(folder) / "unsigned.exe"
        run([tool, "remove-signature", "-in", str(path), "-out", str(out)], "osslsigncode remove-signature")
        return sha256(out)


def compare(release, rebuilt):
    """[(file, "same" or what differs)] for every file of the release."""
    release, rebuilt = pathlib.Path(release), pathlib.Path(rebuilt)
    _, manifest = manifest_of(release)
    updater = manifest["updater"]
    signed, unsigned = updater.get("sha256"), updater.get("unsigned sha256")
    found, expected = listed(release), listed(rebuilt)
    results = []
    for name, digest in sorted(found.items()):
        path = rebuilt / name
        if not path.is_file():
            results.append((name, "missing from the rebuild"))
            continue
        if digest != sha256(release / name):
            results.append((name, "the release's own file does not match its SHA256SUMS"))
            continue
        again = sha256(path)
        if unsigned and name == updater["file"]:
            bare = without_signature(release / name)
            if again != unsigned:
                verdict = f"the rebuild is {again}, the manifest's unsigned sha256 {unsigned}"
            elif bare is not None and bare != again:
                verdict = f"without its signature the release's updater is {bare}, the rebuild {again}"
            else:
                verdict = "same (without the signature)"
        elif unsigned and name.endswith((".release.txt", ".spdx.json")):
            # The unsigned rebuild's document is the release's with the
            # unsigned digest in place of the signed one.
            text = (release / name).read_text(encoding="utf-8")
            if name.endswith(".release.txt"):
                text = re.sub(rf"(^updater: .*\n)  size: \d+\n  sha256: {signed}\n  signature: Authenticode\n"
                              rf"  signing tool: .*\n  unsigned sha256: {unsigned}\n  time stamp: .*\n",
                              lambda m: f"{m.group(1)}  size: {path_size(rebuilt, updater['file'])}\n"
                                        f"  sha256: {unsigned}\n  signature: none\n", text, flags=re.M)
            else:
                text = text.replace(signed, unsigned)
            verdict = "same (for the unsigned updater)" if text == path.read_text(encoding="utf-8") else \
                differing_lines(text, path.read_text(encoding="utf-8"))
        else:
            verdict = "same" if again == digest else differing_lines_of(release / name, path)
        results.append((name, verdict))
    for name in sorted(set(expected) - set(found)):
        results.append((name, "made by the rebuild, not in the release"))
    return results


def path_size(folder, name):
    return (pathlib.Path(folder) / name).stat().st_size


def differing_lines(a, b):
    for number, (x, y) in enumerate(zip(a.splitlines(), b.splitlines()), 1):
        if x != y:
            return f"differs from line {number}: {x.strip()!r} in the release, {y.strip()!r} in the rebuild"
    return "differs in length"


def differing_lines_of(a, b):
    """Where two files differ: the first line of a text, else the digest."""
    if a.suffix in (".txt", ".json", ".pins", ".dsc") or a.name in ("deps", "SHA256SUMS"):
        try:
            return differing_lines(a.read_text(encoding="utf-8"), b.read_text(encoding="utf-8"))
        except UnicodeDecodeError:
            pass
    return f"differs (sha256 {sha256(b)} in the rebuild)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("release", help="the release folder (build/<preset>/release)")
    parser.add_argument("--firmware", help="the maker's firmware image the release carries")
    parser.add_argument("--source", help="the repository to clone (default: the checkout of this script)")
    parser.add_argument("--deps-dir", help="take dfu-util and libusb from this scripts/deps folder")
    parser.add_argument("--work", help="build in this folder, which is kept (default: a temporary one)")
    parser.add_argument("-D", dest="setting", action="append", default=[], metavar="NAME=VALUE",
                        help="one more setting for the configuration")
    parser.add_argument("--against", help="compare with this rebuilt release folder instead of building")
    args = parser.parse_args()
    work = None
    try:
        _, manifest = manifest_of(args.release)
        if args.against:
            rebuilt = args.against
        else:
            if not args.firmware:
                raise Refusal("--firmware names no file: the rebuild needs the release's firmware image")
            work = pathlib.Path(args.work).resolve() if args.work else \
                pathlib.Path(tempfile.mkdtemp(prefix="vantrel-rebuild-"))
            work.mkdir(parents=True, exist_ok=True)
            rebuilt = rebuild(args.release, manifest, args, work)
        results = compare(args.release, rebuilt)
    except (Refusal, OSError) as refusal:
        print(f"verify: cannot check the release: {refusal}", file=sys.stderr)
        return 1
    finally:
        if work is not None and not args.work:
            shutil.rmtree(work, ignore_errors=True)
    differing = [name for name, verdict in results if not verdict.startswith("same")]
    if differing:
        print(f"verify: {len(differing)} of {len(results)} files differ from the rebuild: {', '.join(differing)}")
    else:
        print(f"verify: the rebuild of commit {manifest[''].get('source commit')} matches all {len(results)} files "
              f"of the release")
    width = max(len(name) for name, _ in results)
    for name, verdict in results:
        print(f"  {name:<{width}}  {verdict}")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
