#!/usr/bin/env python3
"""Checks how scripts/deps derives its private deb-src entries from a
machine's package sources (one-line sources.list files and deb822 .sources
files), and that apt reads the result as source indices only.

    python3 tests/deps/check_apt_sources.py

Needs no network: apt is only asked which files it would fetch.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEPS_SCRIPT = os.path.join(HERE, "..", "..", "scripts", "deps")

MIRROR = "http://mirror.example/debian"
SECURITY = "http://mirror.example/debian-security"

# (name, sources.list or None, {part file: content}, expected sources.list,
#  expected sources.list.d/machine.sources or None)
CASES = [
    (
        "one-line entries become deb-src, options kept",
        f"deb {MIRROR} bookworm main contrib\n"
        f"deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] {SECURITY} bookworm-security main\n",
        {},
        f"deb-src [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] {SECURITY} bookworm-security main\n"
        f"deb-src {MIRROR} bookworm main contrib\n",
        None,
    ),
    (
        "deb and deb-src of one archive give one entry; comments are not entries",
        f"# deb {MIRROR} trixie main\n"
        f"deb {MIRROR} bookworm main\n"
        f"  deb-src {MIRROR} bookworm main\n"
        f"#deb-src {MIRROR} sid main\n",
        {},
        f"deb-src {MIRROR} bookworm main\n",
        None,
    ),
    (
        "deb822 stanzas: Types becomes deb-src, other fields kept, comments dropped",
        None,
        {
            "debian.sources":
                "Types: deb\n"
                "# a snapshot of the day\n"
                f"URIs: {MIRROR}\n"
                "Suites: bookworm bookworm-updates\n"
                "Components: main\n"
                "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
                "\n"
                "Types: deb deb-src\n"
                f"URIs: {SECURITY}\n"
                "Suites: bookworm-security\n"
                "Components: main\n"
                "Enabled: yes\n",
        },
        "\n",
        "Types: deb-src\n"
        f"URIs: {MIRROR}\n"
        "Suites: bookworm bookworm-updates\n"
        "Components: main\n"
        "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
        "\n"
        "Types: deb-src\n"
        f"URIs: {SECURITY}\n"
        "Suites: bookworm-security\n"
        "Components: main\n"
        "Enabled: yes\n",
    ),
    (
        "parts apt skips (*.disabled*, other endings) are skipped; .list parts are read",
        None,
        {
            "debian.sources": f"Types: deb\nURIs: {MIRROR}\nSuites: bookworm\nComponents: main\n",
            "extra.list": f"deb {MIRROR} bookworm-backports main\n",
            "cloud.list.disabled-by-farm": "deb http://other.example/apt cloud main\n",
            "node.sources.disabled-by-farm":
                "Types: deb\nURIs: http://other.example/node\nSuites: nodistro\nComponents: main\n",
            "notes.txt": "deb http://other.example/txt x main\n",
        },
        f"deb-src {MIRROR} bookworm-backports main\n",
        f"Types: deb-src\nURIs: {MIRROR}\nSuites: bookworm\nComponents: main\n",
    ),
    (
        "both formats together, each into its own file",
        f"deb {SECURITY} bookworm-security main\n",
        {"debian.sources": f"types: deb\nURIs: {MIRROR}\nSuites: bookworm\nComponents: main\n"},
        f"deb-src {SECURITY} bookworm-security main\n",
        f"Types: deb-src\nURIs: {MIRROR}\nSuites: bookworm\nComponents: main\n",
    ),
]


def lay_out(root, sources_list, parts):
    list_path = os.path.join(root, "etc", "sources.list")
    parts_dir = os.path.join(root, "etc", "sources.list.d")
    os.makedirs(parts_dir)
    if sources_list is not None:
        with open(list_path, "w") as f:
            f.write(sources_list)
    for name, content in parts.items():
        with open(os.path.join(parts_dir, name), "w") as f:
            f.write(content)
    return list_path, parts_dir + "/"


def derive(list_path, parts_dir, out):
    return subprocess.run(["bash", DEPS_SCRIPT, "--derive-sources", list_path, parts_dir, out],
                          capture_output=True, text=True)


def read(path):
    with open(path) as f:
        return f.read()


class DeriveSources(unittest.TestCase):
    def test_cases(self):
        for name, sources_list, parts, want_list, want_deb822 in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                out = os.path.join(d, "apt")
                r = derive(*lay_out(d, sources_list, parts), out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read(os.path.join(out, "sources.list")), want_list)
                machine = os.path.join(out, "sources.list.d", "machine.sources")
                if want_deb822 is None:
                    self.assertFalse(os.path.exists(machine))
                else:
                    self.assertEqual(read(machine), want_deb822)

    def test_nothing_to_derive_is_an_error(self):
        cases = [
            ("no files at all", None, {}),
            ("only comments and disabled parts", f"# deb {MIRROR} bookworm main\n",
             {"x.list.disabled": f"deb {MIRROR} bookworm main\n"}),
        ]
        for name, sources_list, parts in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                r = derive(*lay_out(d, sources_list, parts), os.path.join(d, "apt"))
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("no deb entries", r.stderr)

    def test_machine_files_are_only_read(self):
        sources_list, parts = CASES[4][1], CASES[4][2]
        with tempfile.TemporaryDirectory() as d:
            list_path, parts_dir = lay_out(d, sources_list, parts)
            before = {p: read(os.path.join(parts_dir, p)) for p in os.listdir(parts_dir)}
            self.assertEqual(derive(list_path, parts_dir, os.path.join(d, "apt")).returncode, 0)
            self.assertEqual(read(list_path), sources_list)
            self.assertEqual({p: read(os.path.join(parts_dir, p)) for p in os.listdir(parts_dir)},
                             before)


class AptReadsThem(unittest.TestCase):
    def test_apt_would_fetch_source_indices_only(self):
        if shutil.which("apt-get") is None:
            self.skipTest("apt-get is not installed")
        sources_list, parts = CASES[4][1], CASES[4][2]
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "apt")
            self.assertEqual(derive(*lay_out(d, sources_list, parts), out).returncode, 0)
            r = subprocess.run(
                ["apt-get",
                 "-o", f"Dir::Etc::sourcelist={out}/sources.list",
                 "-o", f"Dir::Etc::sourceparts={out}/sources.list.d",
                 "-o", f"Dir::State={d}/state", "-o", f"Dir::Cache={d}/cache",
                 "-o", "Debug::NoLocking=1",
                 "update", "--print-uris"],
                capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            uris = sorted(line.split()[0].strip("'") for line in r.stdout.splitlines())
            self.assertEqual(uris, sorted([
                f"{MIRROR}/dists/bookworm/InRelease",
                f"{MIRROR}/dists/bookworm/main/source/Sources.xz",
                f"{SECURITY}/dists/bookworm-security/InRelease",
                f"{SECURITY}/dists/bookworm-security/main/source/Sources.xz",
            ]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
