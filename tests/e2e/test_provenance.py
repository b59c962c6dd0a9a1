"""Provenance of a release: the manifest names the commit it was built from,
two builders of one commit get the same release folder (SPDX document
included) and release/verify_rebuild.py shows it; the SBOM names Debian's
packages as scanners know them; a checkout reached through a symbolic link
makes a release; addresses that are not one real address stop the
configuration.

The builds are Linux releases (no Wine) of a copy of the source tree made a
git repository of its own, in folders under build/ that are removed
afterwards.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import harness as h
import release_checks as rc
from vantrel import build_tree, texts

sys.path.insert(0, str(h.SOURCE_DIR / "release"))
import qualify  # noqa: E402

DEPS = h.DEPS_DIR
SUPPORT_ADDRESS = "Vantrel Support <help@vantrel.eu>"
VERIFY = h.SOURCE_DIR / "release" / "verify_rebuild.py"
# The time of the fixture's commit.
COMMIT_TIME = 1767000000


def require_linux_release_tools():
    for program in ("cmake", "ninja", "git", "g++"):
        if shutil.which(program) is None:
            raise unittest.SkipTest(f"{program} is not installed")
    if not (DEPS / "linux" / "dfu-util").is_file() or not (DEPS / "recipe" / "BUILDING.txt").is_file():
        raise unittest.SkipTest(f"no tool and recipe of scripts/deps in {DEPS}: run scripts/deps")


def git(folder, *arguments, **env):
    return subprocess.run(["git", "-C", str(folder), *arguments], capture_output=True, text=True, check=True,
                          env={**os.environ, **env}).stdout.strip()


def make_repository(folder):
    """A git repository of the source tree with one commit at COMMIT_TIME; its commit id."""
    h.copy_checkout(folder)
    git(folder, "init", "--quiet")
    git(folder, "add", "--all")
    when = f"@{COMMIT_TIME} +0000"
    git(folder, "-c", "user.name=Vantrel", "-c", "user.email=release@vantrel.eu", "commit", "--quiet", "-m",
        "The release", GIT_AUTHOR_DATE=when, GIT_COMMITTER_DATE=when)
    return git(folder, "rev-parse", "HEAD")


def write_maker_image(path):
    subprocess.run([sys.executable, str(h.SOURCE_DIR / "release" / "make_demo_firmware.py"), str(path)], check=True)
    data = path.read_bytes()
    path.write_bytes(data.replace(b"VANTREL DEMO FIRMWARE IMAGE", b"A MAKER'S FIRMWARE IMAGE!!"))


def release_build(source, firmware, *options, deps=DEPS, preset="linux-release"):
    """Configures and builds the preset (linux-release) in its folder of
    `source`, started in `source` (PWD naming it as a shell does), with the
    tool and library of `deps` (None: the checkout's default); the completed
    process of the configuration when it fails, else of the build."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("SOURCE_DATE_EPOCH", "VANTREL_SIGNING_PASSPHRASE")}
    env["PWD"] = str(source)
    configure = subprocess.run(["cmake", "--preset", preset, f"-DVANTREL_FIRMWARE_FILE={firmware}",
                                f"-DVANTREL_SUPPORT_ADDRESS={SUPPORT_ADDRESS}",
                                *([f"-DVANTREL_DEPS_DIR={deps}"] if deps else []), *options], cwd=source, capture_output=True, text=True, env=env, timeout=300)
    if configure.returncode != 0:
        return configure
    return subprocess.run(["cmake", "--build", "--preset", preset, "--target", "vantrel-updater"],
                          cwd=source, capture_output=True, text=True, env=env, timeout=600)


@h.labels("release", "slow")
class Rebuild(unittest.TestCase):
    def setUp(self):
        require_linux_release_tools()
        (h.SOURCE_DIR / "build").mkdir(exist_ok=True)
        self.root = self.enterContext(h.temporary_tree("provenance-rebuild-", h.SOURCE_DIR / "build"))
        self.firmware = self.root / "firmware-1.4.bin"
        write_maker_image(self.firmware)

    def verify(self, release, *options):
        return subprocess.run([sys.executable, str(VERIFY), str(release), *options], capture_output=True,
                              text=True, timeout=900)

    def test_two_builders_of_one_commit_get_the_same_release(self):
        origin = self.root / "origin"
        commit = make_repository(origin)
        first = self.root / "a"
        git(self.root, "clone", "--quiet", str(origin), str(first))
        built = release_build(first, self.firmware)
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
        release = build_tree.preset_folder("linux-release", first) / "release"
        manifest = rc.parse_release_manifest((release / "vantrel-updater.release.txt").read_text(encoding="utf-8"))
        with self.subTest("the manifest names the commit, a clean tree and the commit's time"):
            self.assertEqual(manifest[""].get("source commit"), commit)
            self.assertEqual(manifest[""].get("source tree"), "clean")
            self.assertEqual(manifest[""].get("source date"),
                             f"2025-12-29 09:20:00 UTC (SOURCE_DATE_EPOCH {COMMIT_TIME}, the commit's time)")
        with self.subTest("the manifest names the toolchain's Debian packages and versions"):
            version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "g++-12"], capture_output=True,
                                     text=True).stdout
            self.assertEqual(manifest.get("toolchain", {}).get("g++-12"), version)
            self.assertIn("libstdc++-12-dev", manifest["toolchain"])
        with self.subTest("the build ends with the files and their digests"):
            sums = (release / "SHA256SUMS").read_text(encoding="utf-8").splitlines()
            self.assertIn(f"  built from commit {commit}, a clean checkout\n", built.stdout)
            table = built.stdout[built.stdout.index("  files (sha256):\n"):].splitlines()[1:]
            self.assertEqual([line.strip() for line in table], sums)
        work = self.root / "second builder with a longer folder"
        again = build_tree.preset_folder("linux-release", work / "source") / "release"
        with self.subTest("a second builder rebuilds it from a clean clone, and every file matches"):
            result = self.verify(release, "--firmware", str(self.firmware), "--source", str(origin),
                                 "--deps-dir", str(DEPS), "--work", str(work))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn(f"verify: the rebuild of commit {commit} matches all {len(sums)} files", result.stdout)
            first_document = (release / "vantrel-updater.spdx.json").read_text(encoding="utf-8")
            self.assertEqual(first_document, (again / "vantrel-updater.spdx.json").read_text(encoding="utf-8"))
            self.assertEqual(json.loads(first_document)["creationInfo"]["created"], "2025-12-29T09:20:00Z")
        with self.subTest("a file changed in the release is named"):
            tampered = self.root / "tampered"
            shutil.copytree(release, tampered)
            notices = tampered / "THIRD-PARTY-NOTICES.txt"
            notices.write_text(notices.read_text(encoding="utf-8").replace("GNU", "GNV", 1), encoding="utf-8")
            sums_file = tampered / "SHA256SUMS"
            sums_file.write_text(re.sub(r"^\w{64}(?=  THIRD-PARTY-NOTICES.txt$)", rc.sha256(notices),
                                        sums_file.read_text(encoding="utf-8"), flags=re.M), encoding="utf-8")
            result = self.verify(tampered, "--against", str(again))
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertEqual(result.stdout.splitlines()[0],
                             f"verify: 1 of {len(sums)} files differ from the rebuild: THIRD-PARTY-NOTICES.txt")
        with self.subTest("a release from a changed checkout says so, and cannot be verified"):
            script = first / "release" / "release_folder.py"
            script.write_text(script.read_text(encoding="utf-8") + "# a change of the maker's\n", encoding="utf-8")
            built = release_build(first, self.firmware)
            self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
            self.assertIn(f"  built from commit {commit} WITH CHANGES: 1 files differ from the commit", built.stdout)
            manifest = rc.parse_release_manifest((release / "vantrel-updater.release.txt").read_text(
                encoding="utf-8"))
            self.assertEqual(manifest[""].get("source tree"), "CHANGED: 1 files differ from the commit "
                             "(release/release_folder.py); this release cannot be rebuilt from the commit alone")
            result = self.verify(release, "--firmware", str(self.firmware), "--source", str(origin))
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertTrue(result.stderr.startswith("verify: cannot check the release: the release was built "
                                                     "from a checkout with changes"), result.stderr)
        with self.subTest("once the change is committed, the next build names the new commit"):
            git(first, "-c", "user.name=Vantrel", "-c", "user.email=release@vantrel.eu", "commit", "--quiet", "-am",
                "The change")
            built = release_build(first, self.firmware)
            self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
            manifest = rc.parse_release_manifest((release / "vantrel-updater.release.txt").read_text(
                encoding="utf-8"))
            self.assertEqual(manifest[""].get("source commit"), git(first, "rev-parse", "HEAD"))
            self.assertEqual(manifest[""].get("source tree"), "clean")

    def test_a_signed_release_is_rebuilt_without_its_signature(self):
        for program in ("x86_64-w64-mingw32-g++-posix", "osslsigncode", "openssl"):
            if shutil.which(program) is None:
                self.skipTest(f"{program} is not installed")
        if not (DEPS / "windows" / texts.tool_name(windows=True)).is_file():
            self.skipTest("no Windows tool of scripts/deps")
        origin = self.root / "origin"
        commit = make_repository(origin)
        key, certificate = self.root / "key.pem", self.root / "certificate.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Throw-away Vantrel test signer", "-addext", "keyUsage=critical,digitalSignature",
                        "-addext", "extendedKeyUsage=codeSigning", "-keyout", str(key), "-out", str(certificate)],
                       check=True, capture_output=True)
        first = self.root / "signer"
        git(self.root, "clone", "--quiet", str(origin), str(first))
        # Not qualified, so that no Wine is needed: the signature is what this is about.
        built = release_build(first, self.firmware, "-DVANTREL_QUALIFICATION=OFF",
                              f"-DVANTREL_SIGNING_CERTIFICATE={certificate}", f"-DVANTREL_SIGNING_KEY={key}",
                              preset="windows-release")
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
        release = build_tree.preset_folder("windows-release", first) / "release"
        manifest = rc.parse_release_manifest((release / "vantrel-updater.release.txt").read_text(encoding="utf-8"))
        self.assertEqual(manifest["updater"].get("signature"), "Authenticode")
        result = self.verify(release, "--firmware", str(self.firmware), "--source", str(origin), "--deps-dir",
                             str(DEPS))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"verify: the rebuild of commit {commit} matches all", result.stdout)
        verdicts = dict(line.split(None, 1) for line in result.stdout.splitlines()[1:])
        self.assertEqual(verdicts["vantrel-updater.exe"], "same (without the signature)")
        self.assertEqual(verdicts["vantrel-updater.release.txt"], "same (for the unsigned updater)")
        self.assertEqual(verdicts["vantrel-updater.spdx.json"], "same (for the unsigned updater)")

    def test_the_sbom_names_debian_packages_as_scanners_know_them(self):
        source = self.root / "source"
        h.copy_checkout(source)
        built = release_build(source, self.firmware, "-DVANTREL_QUALIFICATION=OFF")
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
        document = json.loads((build_tree.preset_folder("linux-release", source) / "release" / "vantrel-updater.spdx.json")
                              .read_text(encoding="utf-8"))
        packages = {package["SPDXID"]: package for package in document["packages"]}

        def facts(package):
            result = subprocess.run(["dpkg-query", "-W", "-f=${Version} ${Architecture}", package],
                                    capture_output=True, text=True)
            return result.stdout.split()

        # Package URLs as scanners match them: the version percent-encoded
        # ("+" as %2B) but for the epoch's colon.
        expected = {"SPDXRef-Package-dfu-util": ("dfu-util", "pkg:deb/debian/dfu-util@0.11-1?arch=source"),
                    "SPDXRef-Package-libusb": ("libusb-1.0", "pkg:deb/debian/libusb-1.0@2:1.0.26-1?arch=source")}
        for spdx_id, package in packages.items():
            debian = re.fullmatch(r"Debian package (\S+) of the build's toolchain", package.get("sourceInfo", ""))
            if debian:
                name = debian.group(1)
                version, architecture = facts(name)
                expected[spdx_id] = (name, f"pkg:deb/debian/{name}@{version.replace('+', '%2B')}?arch={architecture}")
        with self.subTest("the toolchain's code comes from libgcc, the C library and libstdc++'s headers"):
            self.assertEqual(sorted(name for name, _ in expected.values()),
                             ["dfu-util", "libc6-dev", "libgcc-12-dev", "libstdc++-12-dev", "libusb-1.0"])
        for spdx_id, (name, url) in expected.items():
            with self.subTest("a package URL", package=name):
                self.assertEqual(packages[spdx_id].get("externalRefs"), [
                    {"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl", "referenceLocator": url}])
        with self.subTest("the header templates are credited to libstdc++-12-dev"):
            templates = [package for package in document["packages"] if package["name"] == "libstdc++"]
            self.assertEqual([package["sourceInfo"] for package in templates],
                             ["Debian package libstdc++-12-dev of the build's toolchain"])
            self.assertNotIn("libstdc++6", json.dumps(document))
        with self.subTest("dfu-util loads libusb"):
            self.assertIn({"spdxElementId": "SPDXRef-Package-dfu-util", "relationshipType": "DYNAMIC_LINK",
                           "relatedSpdxElement": "SPDXRef-Package-libusb"}, document["relationships"])


@h.labels("release", "slow")
class KilledWhileQualifying(unittest.TestCase):
    def test_an_unsigned_release_killed_while_qualifying_leaves_no_updater_under_its_name(self):
        require_linux_release_tools()
        with h.temporary_tree("provenance-killed-", h.SOURCE_DIR / "build") as root:
            h.copy_checkout(root / "source")
            firmware = root / texts.FIRMWARE_NAME
            write_maker_image(firmware)
            built = release_build(root / "source", firmware)
            self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
            folder = build_tree.preset_folder("linux-release", root / "source")
            updater = folder / "vantrel-updater"
            temporary = root / "tmp"
            temporary.mkdir()
            settings = folder / "CMakeFiles" / "vantrel-updater.release" / "settings.json"
            runs = qualify.work_folder(json.loads(settings.read_text()))
            # The release step again, as the build runs it after a link, killed
            # outright once the twin's folder is there.
            step = subprocess.Popen([sys.executable, str(root / "source" / "release" / "release.py"),
                                     str(settings), str(updater)], env={**os.environ, "TMPDIR": str(temporary),
                                                         "PYTHONPATH": str(root / "source" / "pylib")},
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            self.addCleanup(lambda: step.poll() is None and os.killpg(step.pid, signal.SIGKILL))
            deadline = time.monotonic() + 60
            while not runs.is_dir() and step.poll() is None:
                self.assertLess(time.monotonic(), deadline, "the qualification never started")
                time.sleep(0.005)
            os.killpg(step.pid, signal.SIGKILL)
            step.wait()
            self.assertFalse(updater.exists(), "the unqualified updater lies under its release name")
            self.assertFalse((folder / "vantrel-updater.release.txt").exists())
            built = release_build(root / "source", firmware)
            self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
            self.assertTrue(updater.is_file())
            self.assertEqual(list(folder.glob("vantrel-updater.*")), [folder / "vantrel-updater.release.txt"])


@h.labels("release", "slow")
class SymlinkedCheckout(unittest.TestCase):
    """CI workspaces are often reached through a symbolic link, whose path the
    shell keeps and the loader does not: a release from such a checkout, with
    the deps that scripts/deps built there (check_deps.DepsElsewhere, the
    fixture deps_elsewhere of tests/CMakeLists.txt)."""

    def test_a_release_from_a_checkout_reached_through_a_symlink(self):
        require_linux_release_tools()
        elsewhere = h.DepsElsewhere.of_this_tree()
        if elsewhere is None:
            self.skipTest("run through CTest, whose fixture deps_elsewhere builds the checkout's deps")
        elsewhere.require()
        firmware = elsewhere.root / texts.FIRMWARE_NAME
        write_maker_image(firmware)
        built = release_build(elsewhere.checkout, firmware, "-DVANTREL_QUALIFICATION=OFF",
                              deps=elsewhere.build / "deps")
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
        release = build_tree.preset_folder("linux-release", elsewhere.real) / "release"
        self.assertTrue((release / "sources" / "recipe" / "BUILDING.txt").is_file())
        check = subprocess.run(["sha256sum", "-c", "--strict", "--quiet", "SHA256SUMS"], cwd=release,
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)


@h.labels("release")
class Addresses(unittest.TestCase):
    """What a release refuses when it is configured: a support address that is
    not one mail address under a real mail domain, a time-stamping service of
    the examples or one whose host does not resolve."""

    def test_addresses_that_are_not_one_real_address_are_refused_at_configure(self):
        require_linux_release_tools()
        example = json.loads((h.SOURCE_DIR / "CMakeUserPresets.json.example").read_text(encoding="utf-8"))
        example_service = example["configurePresets"][0]["cacheVariables"]["VANTREL_SIGNING_TIMESTAMP_URL"]
        cases = [
            # what, setting, words of the refusal
            ("no address at all", "VANTREL_SUPPORT_ADDRESS=support",
             "VANTREL_SUPPORT_ADDRESS 'support': is no mail address (user@domain)"),
            ("two addresses", "VANTREL_SUPPORT_ADDRESS=support@example.com,real@maker.de",
             "VANTREL_SUPPORT_ADDRESS 'support@example.com,real@maker.de': holds more than one address"),
            ("an address literal", "VANTREL_SUPPORT_ADDRESS=support@127.0.0.1",
             "VANTREL_SUPPORT_ADDRESS 'support@127.0.0.1': 127.0.0.1 is an address literal, not a mail domain"),
            ("the example preset's time-stamping service", f"VANTREL_SIGNING_TIMESTAMP_URL={example_service}",
             f"VANTREL_SIGNING_TIMESTAMP_URL '{example_service}': timestamp.your-ca.example is a domain reserved "
             f"for examples"),
            # A name that the resolver refuses without asking the network.
            ("a host that does not resolve", "VANTREL_SIGNING_TIMESTAMP_URL=http://tsa..vantrel.eu/",
             "VANTREL_SIGNING_TIMESTAMP_URL 'http://tsa..vantrel.eu/': the host tsa..vantrel.eu does not resolve"),
        ]
        with h.temporary_tree("provenance-addresses-") as root:
            firmware = root / texts.FIRMWARE_NAME
            write_maker_image(firmware)
            for number, (what, setting, words) in enumerate(cases):
                with self.subTest(what):
                    result = subprocess.run(["cmake", "--preset", "linux-release", "-B", str(root / str(number)),
                                             f"-DVANTREL_FIRMWARE_FILE={firmware}",
                                             f"-DVANTREL_SUPPORT_ADDRESS={SUPPORT_ADDRESS}", f"-D{setting}"],
                                            cwd=h.SOURCE_DIR, capture_output=True, text=True, timeout=300)
                    output = " ".join((result.stdout + result.stderr).split())
                    self.assertNotEqual(result.returncode, 0, output)
                    self.assertIn(words, output)


if __name__ == "__main__":
    unittest.main()
