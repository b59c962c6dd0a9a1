"""Release builds of the Windows updater, made here from the source tree:
reproducible from any folder, signed when a certificate and key are set, with
the key's passphrase kept out of every command line, the cache and the logs.

Each case copies the source tree, so that edits made meanwhile in the checkout
do not reach one build and miss the other, and configures and builds only the
`vantrel-updater` target (tests off) in build folders inside that copy, as the
presets lay them out; everything lives under build/ and is removed afterwards.

The cases share one compile: a compiler cache of the test tree's own, which
SharedCompile fills before them (the fixture release_compile of
tests/CMakeLists.txt). The reproducibility cases compile from scratch.
"""
import contextlib
import http.server
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import pefile

import harness as h
import release_checks as rc
from vantrel import texts, wine

# The CTest labels of every case here (harness.labels).
LABELS = ("release", "slow")

TOOLCHAIN = pathlib.Path("cmake") / "mingw-w64-x86_64.cmake"
DEPS = h.DEPS_DIR / "windows"
# The tool and library payloads of a Windows updater, by their names.
TOOL_NAME = texts.tool_name(windows=True)
LIBRARY_NAME = texts.library_name(windows=True)
# Settings that exercise the quoting of every place the build puts them.
VERSION = '2.10.3-rc.1 "night" \\ build'
SUPPORT_ADDRESS = "Ünïcødé Support <support@vantrel.eu>"
PASSPHRASE = "pass-7f3c9a1e-not-in-any-log"
RT_ICON = 3
RT_GROUP_ICON = 14


def require_windows_toolchain():
    for program in ("x86_64-w64-mingw32-g++-posix", "x86_64-w64-mingw32-windres", "cmake", "ninja"):
        if shutil.which(program) is None:
            raise unittest.SkipTest(f"{program} is not installed")
    for name in (TOOL_NAME, LIBRARY_NAME):
        if not (DEPS / name).is_file():
            raise unittest.SkipTest(f"no {DEPS / name}: run scripts/deps")


def source_files():
    """The checkout's files (tracked or not, less the ignored ones), or every
    file outside build/ where the source tree is no checkout of its own."""
    top = subprocess.run(["git", "-C", str(h.SOURCE_DIR), "rev-parse", "--show-toplevel"], capture_output=True,
                         text=True)
    if top.returncode == 0 and pathlib.Path(top.stdout.strip()).resolve() == h.SOURCE_DIR.resolve():
        listed = subprocess.run(["git", "-C", str(h.SOURCE_DIR), "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], capture_output=True, check=True)
        return [name for name in listed.stdout.decode().split("\0") if name]
    return [str(path.relative_to(h.SOURCE_DIR)) for path in h.SOURCE_DIR.rglob("*")
            if path.is_file() and path.relative_to(h.SOURCE_DIR).parts[0] not in ("build", ".git")]


def write_maker_image(path):
    """A firmware image of a maker's: the demo's vector table and code, without
    the label that makes a release refuse it."""
    subprocess.run([sys.executable, str(h.SOURCE_DIR / "release" / "make_demo_firmware.py"), str(path)], check=True)
    data = pathlib.Path(path).read_bytes()
    pathlib.Path(path).write_bytes(data.replace(b"VANTREL DEMO FIRMWARE IMAGE", b"A MAKER'S FIRMWARE IMAGE!!"))


# The shared compile: a ccache folder of the test tree's own, named by
# tests/CMakeLists.txt to the cases that share it. Paths under a case's
# scratch folder are hashed relative to the compiler's working folder, so that
# every copy of the sources finds what another compiled. Only C++ goes through
# it: the payloads' assembly (.incbin of files that no cache reads) is
# assembled by each build.
COMPILE_CACHE = os.environ.get("VANTREL_RELEASE_COMPILE_CACHE")


def compile_cache(root):
    """The options and environment of a build under `root` that compiles
    through the shared cache; none where there is none, or no ccache."""
    ccache = shutil.which("ccache")
    if ccache is None or not COMPILE_CACHE:
        return [], {}
    return [f"-DCMAKE_CXX_COMPILER_LAUNCHER={ccache}"], {"CCACHE_DIR": COMPILE_CACHE,
                                                          "CCACHE_BASEDIR": str(root)}


# A signing time limit that a service which never answers runs out soon.
SHORT_TIME_LIMIT = 5


@contextlib.contextmanager
def scratch(prefix):
    """A folder under build/ holding a copy of the source tree in source/, and
    a maker's firmware image in firmware-1.4.bin."""
    (h.SOURCE_DIR / "build").mkdir(exist_ok=True)
    with h.temporary_tree(prefix, h.SOURCE_DIR / "build") as path:
        for name in source_files():
            if (h.SOURCE_DIR / name).is_file():
                (path / "source" / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(h.SOURCE_DIR / name, path / "source" / name)
        write_maker_image(path / "firmware-1.4.bin")
        yield path


class Build:
    """A build of the source copy in `root`, in root/source/build/<name>."""

    def __init__(self, root, name, options=(), env=None, build_type="Release", umask=None, shared_compile=True):
        self.source = pathlib.Path(root) / "source"
        self.firmware = pathlib.Path(root) / "firmware-1.4.bin"
        self.folder = self.source / "build" / name
        cache_options, cache_env = compile_cache(root) if shared_compile else ([], {})
        self.options = [f"-DCMAKE_BUILD_TYPE={build_type}", "-DVANTREL_BUILD_TESTS=OFF",
                        f"-DVANTREL_DEPS_DIR={h.DEPS_DIR}",
                        f"-DVANTREL_FIRMWARE_VERSION={VERSION}", f"-DVANTREL_SUPPORT_ADDRESS={SUPPORT_ADDRESS}",
                        f"-DVANTREL_FIRMWARE_FILE={self.firmware}", *cache_options, *options]
        # A temporary folder of the build's own, to look for what it leaves there.
        self.temporary = pathlib.Path(tempfile.mkdtemp(prefix="tmp-", dir=root))
        self.env = {key: value for key, value in os.environ.items()
                    if key != "VANTREL_SIGNING_PASSPHRASE" and not key.startswith("CCACHE_")}
        self.env.update(TMPDIR=str(self.temporary), **cache_env, **(env or {}))
        self.umask = umask
        self.output = ""

    @property
    def updater(self):
        return self.folder / "vantrel-updater.exe"

    @property
    def release_manifest(self):
        return self.folder / "vantrel-updater.release.txt"

    def _run(self, argv, env=None):
        old = os.umask(self.umask) if self.umask is not None else None
        try:
            result = subprocess.run(argv, capture_output=True, text=True, env={**self.env, **(env or {})},
                                    cwd=self.source, timeout=600)
        finally:
            if old is not None:
                os.umask(old)
        self.output += f"$ {' '.join(argv)}\n{result.stdout}{result.stderr}"
        return result

    def configure(self, *extra):
        return self._run(["cmake", "-G", "Ninja", "-S", str(self.source), "-B", str(self.folder),
                          f"-DCMAKE_TOOLCHAIN_FILE={self.source / TOOLCHAIN}", *self.options, *extra])

    def build(self, env=None, target="vantrel-updater"):
        return self._run(["cmake", "--build", str(self.folder), "--target", target, "-v"], env)

    def make(self, case, env=None):
        """Configures and builds; the case fails with the output when either fails."""
        for step in (self.configure, lambda: self.build(env)):
            result = step()
            if result.returncode != 0:
                case.fail(f"build in {self.folder} failed:\n{self.output[-6000:]}")
        return self


def section_names(pe):
    """The sections' names. A name longer than eight characters (.debug_info,
    ...) is "/n" in the section table: offset n in the COFF string table that
    follows the symbols."""
    strings = pe.FILE_HEADER.PointerToSymbolTable + 18 * pe.FILE_HEADER.NumberOfSymbols
    data = pe.__data__
    names = []
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode()
        if name.startswith("/") and pe.FILE_HEADER.PointerToSymbolTable:
            start = strings + int(name[1:])
            name = bytes(data[start:data.find(b"\0", start)]).decode()
        names.append(name)
    return names


def section_of(pe, offset):
    """Name of the section whose file bytes hold `offset`, or the part of the
    file outside the sections it falls in."""
    for section, name in zip(pe.sections, section_names(pe)):
        if section.PointerToRawData <= offset < section.PointerToRawData + section.SizeOfRawData:
            return name
    return "headers" if offset < pe.sections[0].PointerToRawData else "after the sections"


def first_difference(a, b):
    if a == b:
        return None
    size = min(len(a), len(b))
    offset = next((i for i in range(size) if a[i] != b[i]), size)
    where = section_of(pefile.PE(data=a, fast_load=True), offset) if offset < len(a) else "past the end"
    return f"sizes {len(a)} and {len(b)}; first difference at offset 0x{offset:x} ({where})"


def path_forms(path):
    text = str(path)
    return [form for t in (text, text.replace("/", "\\")) for form in (t.encode(), t.encode("utf-16-le"))]


class Reproducible(unittest.TestCase):
    """Two builds of the same sources and settings, in folders of different
    names and depths, at different times, with a different time zone, locale
    and umask, give the same updater."""

    def setUp(self):
        require_windows_toolchain()

    @contextlib.contextmanager
    def build_twice(self, build_type):
        with scratch("release-repro-") as root:
            first = Build(root, "a", build_type=build_type,
                          env={"TZ": "UTC", "LC_ALL": "C", "LANG": "C"}, umask=0o022, shared_compile=False)
            second = Build(root, "second build/with a much longer folder name/b", build_type=build_type,
                           env={"TZ": "Pacific/Kiritimati", "LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"},
                           umask=0o077, shared_compile=False)
            started = time.monotonic()
            first.make(self)
            # A time stamp of any kind has moved on by the second build.
            time.sleep(max(0.0, 1.1 - (time.monotonic() - started)))
            second.make(self)
            print(f"two {build_type} builds took {time.monotonic() - started:.1f} s")
            yield first, second

    def assertNamesNoFolder(self, data, *folders):
        for folder in folders:
            for form in path_forms(folder):
                with self.subTest("no build or source folder in the updater", form=form):
                    self.assertNotIn(form, data)

    def test_release_builds_in_two_folders_are_identical(self):
        with self.build_twice("Release") as (first, second):
            exe = first.updater.read_bytes()
            with self.subTest("the updaters are identical"):
                self.assertIsNone(first_difference(exe, second.updater.read_bytes()))
            with self.subTest("the release manifests are identical"):
                self.assertEqual(first.release_manifest.read_text(encoding="utf-8"),
                                 second.release_manifest.read_text(encoding="utf-8"))
            pe = rc.read_resources(first.updater)
            with self.subTest("no link time in the PE header"):
                self.assertEqual(pe.FILE_HEADER.TimeDateStamp, 0)
            with self.subTest("no time stamps in the resource directory"):
                stamps = rc.resource_directory_stamps(pe)
                self.assertTrue(stamps)
                self.assertEqual(set(stamps), {0})
            self.assertNamesNoFolder(exe, first.folder, second.folder, first.source)
            # The resources carry the settings exactly, quotes, backslash and all.
            with self.subTest("version resource"):
                rc.check_version_resource(self, first.updater, VERSION, SUPPORT_ADDRESS)
            with self.subTest("application manifest"):
                rc.check_application_manifest(self, first.updater)

    def test_builds_with_debug_information_are_identical(self):
        with self.build_twice("RelWithDebInfo") as (first, second):
            exe = first.updater.read_bytes()
            self.assertIn(".debug_info", section_names(pefile.PE(data=exe, fast_load=True)))
            with self.subTest("the updaters are identical"):
                self.assertIsNone(first_difference(exe, second.updater.read_bytes()))
            self.assertNamesNoFolder(exe, first.folder, second.folder, first.source)


def cache_statistics():
    """{counter: value} of the shared compile's cache."""
    printed = subprocess.run(["ccache", "--print-stats"], capture_output=True, text=True, check=True,
                             env={**os.environ, "CCACHE_DIR": COMPILE_CACHE}).stdout
    return {name: int(value) for name, value in (line.split("\t") for line in printed.splitlines())}


class SharedCompile(unittest.TestCase):
    """The compile that the other release cases share, made before them (the
    fixture release_compile of tests/CMakeLists.txt): a build of one copy of
    the sources fills the cache, and a build of another copy, elsewhere, finds
    every compile there and gives the same updater. They build a release's
    twin, which holds all that a release compiles (the updater's code and the
    simulated device), without qualifying it."""

    def setUp(self):
        require_windows_toolchain()
        if shutil.which("ccache") is None:
            self.skipTest("ccache is not installed: each release case compiles by itself")
        if not COMPILE_CACHE:
            self.skipTest("no VANTREL_RELEASE_COMPILE_CACHE (tests/CMakeLists.txt names it)")

    def test_another_copy_compiles_from_the_cache_to_the_same_updater(self):
        h.remove_tree(COMPILE_CACHE)
        def twin(root):
            build = Build(root, "build", ["-DVANTREL_RELEASE=ON"])
            for result in (build.configure(), build.build(target="vantrel-updater-twin")):
                self.assertEqual(result.returncode, 0, build.output[-6000:])
            return build, (build.folder / "qualification" / build.updater.name).read_bytes()

        with scratch("release-compile-") as first_root, scratch("release-compile-again-") as second_root:
            first, first_twin = twin(first_root)
            before = cache_statistics()
            second, second_twin = twin(second_root)
            after = cache_statistics()
            hits = sum(after[name] - before[name] for name in ("direct_cache_hit", "preprocessed_cache_hit"))
            with self.subTest("every compile of the second copy comes from the cache"):
                self.assertEqual(after["cache_miss"] - before["cache_miss"], 0, second.output[-6000:])
                self.assertGreater(hits, 0, second.output[-6000:])
            with self.subTest("the twins are identical"):
                self.assertIsNone(first_difference(first_twin, second_twin))


# Stands in for osslsigncode: notes how it was started, then runs the real one.
RECORDING_TOOL = """\
#!{python}
import json, os, stat, sys
record = {{"argv": sys.argv[1:], "pid": os.getpid(), "environment_has_passphrase": "VANTREL_SIGNING_PASSPHRASE" in os.environ,
          "environment_values": list(os.environ.values())}}
if "-readpass" in sys.argv:
    path = sys.argv[sys.argv.index("-readpass") + 1]
    record.update(readpass=path, readpass_is_pipe=stat.S_ISFIFO(os.stat(path).st_mode))
with open({log!r}, "a") as log:
    log.write(json.dumps(record) + "\\n")
os.execv({real!r}, [{real!r}] + sys.argv[1:])
"""


class SigningKit:
    """A throw-away self-signed code-signing certificate, its key encrypted
    with PASSPHRASE and the same key unencrypted, and the recording tool."""

    def __init__(self, folder):
        self.folder = folder
        self.certificate = folder / "certificate.pem"
        self.key = folder / "key.pem"
        self.plain_key = folder / "plain-key.pem"
        self.log = folder / "osslsigncode.log"
        environment = {**os.environ, "THROWAWAY_PASSPHRASE": PASSPHRASE}
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-subj",
                        "/CN=Throw-away Vantrel test signer", "-addext", "keyUsage=critical,digitalSignature",
                        "-addext", "extendedKeyUsage=codeSigning", "-keyout", str(self.key),
                        "-out", str(self.certificate), "-passout", "env:THROWAWAY_PASSPHRASE"],
                       capture_output=True, check=True, env=environment)
        subprocess.run(["openssl", "pkey", "-in", str(self.key), "-passin", "env:THROWAWAY_PASSPHRASE",
                        "-out", str(self.plain_key)], capture_output=True, check=True, env=environment)
        self.tool = folder / "osslsigncode"
        self.tool.write_text(RECORDING_TOOL.format(python=sys.executable, log=str(self.log),
                                                   real=shutil.which("osslsigncode")))
        self.tool.chmod(0o755)

    def options(self, key=None, certificate=None):
        return [f"-DVANTREL_SIGNING_CERTIFICATE={certificate or self.certificate}",
                f"-DVANTREL_SIGNING_KEY={key or self.key}", f"-DVANTREL_OSSLSIGNCODE={self.tool}"]

    def records(self):
        """What the tool noted of each signing (its other calls left out)."""
        if not self.log.is_file():
            return []
        return [record for record in (json.loads(line) for line in self.log.read_text().splitlines())
                if record["argv"][:1] == ["sign"]]

    def certificate_of(self, name, start, end, usage="codeSigning"):
        """Another self-signed certificate of the kit's key, valid from `start`
        to `end` (YYYYMMDDHHMMSSZ), with the given extended key usage."""
        folder = self.folder / f"ca-{name}"
        folder.mkdir()
        (folder / "index.txt").write_text("")
        (folder / "serial").write_text("01\n")
        config = folder / "ca.cnf"
        config.write_text(f"[ca]\ndefault_ca = throwaway\n[throwaway]\ndir = {folder}\ndatabase = $dir/index.txt\n"
                          f"new_certs_dir = $dir\nserial = $dir/serial\ndefault_md = sha256\npolicy = any\n"
                          f"unique_subject = no\n[any]\ncommonName = supplied\n[usage]\n"
                          f"keyUsage = critical,digitalSignature\nextendedKeyUsage = {usage}\n")
        environment = {**os.environ, "THROWAWAY_PASSPHRASE": PASSPHRASE}
        request, certificate = folder / "request.csr", self.folder / f"{name}.pem"
        subprocess.run(["openssl", "req", "-new", "-key", str(self.key), "-passin", "env:THROWAWAY_PASSPHRASE",
                        "-subj", f"/CN=Throw-away {name} signer", "-out", str(request)],
                       capture_output=True, check=True, env=environment)
        subprocess.run(["openssl", "ca", "-batch", "-selfsign", "-config", str(config), "-keyfile", str(self.key),
                        "-passin", "env:THROWAWAY_PASSPHRASE", "-in", str(request), "-startdate", start,
                        "-enddate", end, "-extensions", "usage", "-notext", "-out", str(certificate)],
                       capture_output=True, check=True, env=environment)
        return certificate

    def other_key(self):
        """An unencrypted key that belongs to no certificate of the kit."""
        path = self.folder / "other-key.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", str(path)], capture_output=True, check=True)
        return path

    def verify(self, updater, time_stamping_certificate=None):
        extra = ["-TSA-CAfile", str(time_stamping_certificate)] if time_stamping_certificate else []
        return subprocess.run(["osslsigncode", "verify", "-CAfile", str(self.certificate), *extra,
                               "-in", str(updater)], capture_output=True, text=True)


def files_holding(folder, needle):
    found = []
    for path in pathlib.Path(folder).rglob("*"):
        if path.is_file() and not path.is_symlink() and needle in path.read_bytes():
            found.append(str(path))
    return found


def closed_local_address():
    """An address on this machine where nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/"


class LoopbackService:
    """A service on 127.0.0.1, served on a thread of the test until the case
    ends, or by itself until `lifetime` seconds have passed. Subclasses say
    how one turn serves (waiting at most half a second) and how it closes."""

    def __init__(self, lifetime):
        self.deadline = time.monotonic() + lifetime
        self.ending = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def serve(self):
        while not self.ending.is_set() and time.monotonic() < self.deadline:
            self.serve_once()
        self.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.ending.set()
        self.thread.join(10)


class HoldingServer(LoopbackService):
    """A time-stamping service that accepts every connection and never
    answers; it holds them until it ends."""

    def __init__(self, lifetime=300):
        super().__init__(lifetime)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.5)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/"
        self.connections = []

    def serve_once(self):
        try:
            self.connections.append(self.listener.accept()[0])
        except socket.timeout:
            pass

    def close(self):
        for connection in self.connections:
            connection.close()
        self.listener.close()


class WebService(LoopbackService):
    """An HTTP service whose handler class `serve` answers each request."""

    def __init__(self, handler, lifetime):
        super().__init__(lifetime)
        self.server = http.server.HTTPServer(("127.0.0.1", 0), handler)
        self.server.timeout = 0.5
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"

    def serve_once(self):
        self.server.handle_request()

    def close(self):
        self.server.server_close()


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass


class ForbiddingService(WebService):
    """A web server that answers every request with HTTP 403."""

    def __init__(self, lifetime=300):
        class Handler(QuietHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(403)
                self.send_header("Content-Length", "0")
                self.end_headers()

        super().__init__(Handler, lifetime)


class TimeStampingService(WebService):
    """An RFC 3161 time-stamping service: `openssl ts -reply` with a
    throw-away TSA certificate answers each request."""

    def __init__(self, folder, lifetime=600):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir()
        self.certificate, key = self.folder / "tsa.pem", self.folder / "tsa.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Throw-away time-stamping service", "-addext", "extendedKeyUsage=critical,timeStamping",
                        "-keyout", str(key), "-out", str(self.certificate)], capture_output=True, check=True)
        (self.folder / "serial").write_text("01\n")
        config = self.folder / "tsa.cnf"
        config.write_text(f"[tsa]\ndefault_tsa = throwaway\n[throwaway]\nserial = {self.folder / 'serial'}\n"
                          f"signer_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256, sha1\n"
                          f"ess_cert_id_alg = sha1\n")
        service = self

        class Handler(QuietHandler):
            def do_POST(self):
                query, reply = service.folder / "query.der", service.folder / "reply.der"
                query.write_bytes(self.rfile.read(int(self.headers.get("Content-Length", 0))))
                subprocess.run(["openssl", "ts", "-reply", "-queryfile", str(query), "-signer",
                                str(service.certificate), "-inkey", str(key), "-config", str(config),
                                "-out", str(reply)], capture_output=True, check=True, timeout=60)
                data = reply.read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                service.answered += 1

        self.answered = 0
        super().__init__(Handler, lifetime)


def running(pid):
    """Whether a process is there and not just a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def processes_marked(mark):
    """The processes whose environment holds `mark` (NAME=value)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if mark.encode() in environment and running(int(entry)):
            found.append(int(entry))
    return found


def command_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "(ended)"


def hard_kill(case, build, ready, never_ready, patience, env=None):
    """Builds the updater of `build` in a session of its own, kills its whole
    process group with SIGKILL (as `timeout -s KILL` or a CI runner's hard kill
    does) once ready(the command lines of the build's processes) holds, and gives {pid: command} of the build's processes
    still running `patience` seconds later. Each process of the build carries
    a mark in its environment (not named VANTREL_, so that the qualification's
    runs keep it too); whatever is left is ended here."""
    mark = f"RELEASE_TEST_BUILD=hard-kill-{os.getpid()}-{time.monotonic_ns()}"
    log = build.folder.parent / f"{build.folder.name}-hard-kill.log"
    with open(log, "wb") as output:
        process = subprocess.Popen(["cmake", "--build", str(build.folder), "--target", "vantrel-updater"],
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                   cwd=build.source, start_new_session=True,
                                   env={**build.env, **(env or {}), mark.split("=")[0]: mark.split("=")[1]})
    try:
        deadline = time.monotonic() + 300
        while not ready([command_of(pid) for pid in processes_marked(mark)]):
            case.assertIsNone(process.poll(), log.read_text(errors="replace")[-6000:])
            case.assertLess(time.monotonic(), deadline, never_ready)
            time.sleep(0.2)
        os.killpg(process.pid, signal.SIGKILL)
        case.assertEqual(process.wait(60), -signal.SIGKILL)
        deadline = time.monotonic() + patience
        while processes_marked(mark) and time.monotonic() < deadline:
            time.sleep(0.2)
        return {pid: command_of(pid) for pid in processes_marked(mark)}
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        for pid in processes_marked(mark):
            os.kill(pid, signal.SIGKILL)


def folder_contents(folder):
    """{relative name: bytes} of every file under `folder`."""
    return {str(path.relative_to(folder)): path.read_bytes() for path in pathlib.Path(folder).rglob("*")
            if path.is_file()}


def our_lines(output):
    """The lines of the release step's own in a build's output."""
    return [line for line in output.splitlines() if line.startswith("release: ")]


def remove_signature(signed, folder):
    out = pathlib.Path(folder) / "without-signature.exe"
    subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed), "-out", str(out)], capture_output=True,
                   check=True)
    return out.read_bytes()


class Signing(unittest.TestCase):
    def setUp(self):
        require_windows_toolchain()
        for program in ("osslsigncode", "openssl"):
            if shutil.which(program) is None:
                self.skipTest(f"{program} is not installed")

    def test_signed_build_verifies_and_keeps_the_unsigned_part(self):
        with scratch("release-signed-") as root:
            (root / "kit").mkdir()
            kit = SigningKit(root / "kit")
            signed = Build(root, "signed", kit.options())
            signed.make(self, env={"VANTREL_SIGNING_PASSPHRASE": PASSPHRASE})
            unsigned = Build(root, "unsigned").make(self)

            verify = kit.verify(signed.updater)
            with self.subTest("osslsigncode verify accepts the signature"):
                self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
                self.assertIn("Signature verification: ok", verify.stdout)
            with self.subTest("the signature carries the program's name"):
                self.assertIn(rc.PRODUCT, verify.stdout)
            with self.subTest("removing the signature gives the unsigned build"):
                self.assertIsNone(first_difference(remove_signature(signed.updater, root),
                                                   unsigned.updater.read_bytes()))
            with self.subTest("the release manifest names the signed file"):
                manifest = rc.check_release_manifest(self, signed.updater, VERSION, SUPPORT_ADDRESS, {
                    "firmware image": signed.firmware,
                    "flash tool": DEPS / TOOL_NAME, "usb library": DEPS / LIBRARY_NAME})
                self.assertEqual(manifest["updater"].get("signature"), "Authenticode")
                self.assertEqual(manifest["updater"].get("unsigned sha256"), rc.sha256(unsigned.updater))

            with self.subTest("the manifest says that the signature has no time stamp"):
                self.assertEqual(manifest["updater"].get("time stamp"), "none")
            records = kit.records()
            self.assertEqual(len(records), 1, records)
            record = records[0]
            with self.subTest("the passphrase reaches osslsigncode through a pipe, never a file"):
                self.assertIn("-readpass", record["argv"])
                self.assertRegex(record["readpass"], r"^/dev/fd/\d+$")
                self.assertTrue(record["readpass_is_pipe"])
                self.assertEqual(files_holding(signed.temporary, PASSPHRASE.encode()), [])
            with self.subTest("the passphrase is on no command line and not in osslsigncode's environment"):
                self.assertFalse(any(PASSPHRASE in argument for argument in record["argv"]), record["argv"])
                self.assertFalse(record["environment_has_passphrase"])
                self.assertNotIn(PASSPHRASE, record["environment_values"])
            with self.subTest("the passphrase is in no file of the build folder (cache, build.ninja, logs)"):
                self.assertTrue((signed.folder / "CMakeCache.txt").is_file())
                self.assertEqual(files_holding(signed.folder, PASSPHRASE.encode()), [])
            with self.subTest("signing without a time stamp is a warning that says what follows"):
                warning = " ".join(signed.output.split())
                self.assertIn("CMake Warning", warning)
                self.assertIn("VANTREL_SIGNING_TIMESTAMP_URL is empty: the signature gets no time stamp, so Windows "
                              "trusts it only until the signing certificate expires", warning)
            with self.subTest("the passphrase is not in the output of the configuration and the build"):
                self.assertIn("release.py", signed.output)
                self.assertNotIn(PASSPHRASE, signed.output)

    def test_each_signing_failure_is_one_line_and_leaves_no_updater(self):
        with scratch("release-sign-fail-") as root, HoldingServer() as holding, ForbiddingService() as forbidding:
            (root / "kit").mkdir()
            kit = SigningKit(root / "kit")
            expired = kit.certificate_of("expired", "20200101000000Z", "20210101000000Z")
            future = kit.certificate_of("future", "20990101000000Z", "20991231000000Z")
            tls = kit.certificate_of("tls", "20200101000000Z", "20991231000000Z", usage="serverAuth")
            other_key = kit.other_key()
            current = root / "kit" / "current.pem"
            wrong = "wrong-" + PASSPHRASE
            # A build folder of its own for the configuration's refusals; one
            # shared by those found when building (each then only relinks).
            shared = Build(root, "build", ["-DVANTREL_QUALIFICATION=OFF"])
            # (what, options, passphrase when configuring, when building,
            #  words of the one line: found by the configuration when `shared` is None)
            cases = [
                ("expired certificate", kit.options(certificate=expired), PASSPHRASE, PASSPHRASE, None,
                 f"the signing certificate {expired} (CN=Throw-away expired signer) has expired on 2021-01-01"),
                ("certificate not valid yet", kit.options(certificate=future), PASSPHRASE, PASSPHRASE, None,
                 "is not valid yet: it is valid from 2099-01-01 00:00 UTC"),
                ("certificate for TLS servers", kit.options(certificate=tls), PASSPHRASE, PASSPHRASE, None,
                 "is not for code signing: its extended key usage is TLS Web Server Authentication"),
                ("key of no certificate", kit.options(key=other_key), None, None, None,
                 f"the signing key {other_key} does not belong to the certificate {kit.certificate}"),
                ("wrong passphrase when configuring", kit.options(), wrong, wrong, None,
                 f"the passphrase in VANTREL_SIGNING_PASSPHRASE does not open the key {kit.key}"),
                ("time stamp required, no service", [*kit.options(), "-DVANTREL_SIGNING_REQUIRE_TIMESTAMP=ON"],
                 PASSPHRASE, PASSPHRASE, None, "a time stamp is required (VANTREL_SIGNING_REQUIRE_TIMESTAMP) but "
                 "VANTREL_SIGNING_TIMESTAMP_URL is empty"),
                # Found when building: the passphrase is then first at hand,
                # the certificate has changed since, or the service fails.
                ("wrong passphrase", kit.options(), None, wrong, shared,
                 f"the passphrase in VANTREL_SIGNING_PASSPHRASE does not open the key {kit.key}"),
                ("encrypted key without a passphrase", kit.options(), None, None, shared,
                 f"the key {kit.key} is encrypted: set its passphrase"),
                ("certificate expired since the configuration", kit.options(certificate=current), PASSPHRASE,
                 PASSPHRASE, shared, "(CN=Throw-away expired signer) has expired on 2021-01-01"),
                ("time-stamping service out of reach",
                 [*kit.options(), f"-DVANTREL_SIGNING_TIMESTAMP_URL={closed_local_address()}"], PASSPHRASE,
                 PASSPHRASE, shared, "refused the connection (asked twice)"),
                ("time-stamping service that answers HTTP 403",
                 [*kit.options(), f"-DVANTREL_SIGNING_TIMESTAMP_URL={forbidding.url}"], PASSPHRASE, PASSPHRASE,
                 shared, f"the time-stamping service {forbidding.url} answered HTTP 403 (Forbidden), not a time stamp "
                 f"(asked twice)"),
                # (a short time limit: waiting out the default's 30 s twice shows no more)
                ("time-stamping service that never answers",
                 [*kit.options(), f"-DVANTREL_SIGNING_TIMESTAMP_URL={holding.url}",
                  "-DVANTREL_SIGNING_REQUIRE_TIMESTAMP=ON", f"-DVANTREL_SIGNING_TIME_LIMIT={SHORT_TIME_LIMIT}"],
                 PASSPHRASE, PASSPHRASE, shared, f"the time-stamping service {holding.url} did not answer within "
                 f"{SHORT_TIME_LIMIT} s (asked twice)"),
            ]
            for number, (what, options, at_configure, at_build, build, line) in enumerate(cases):
                with self.subTest(what):
                    shutil.copy2(kit.certificate, current)
                    if build is None:
                        build = Build(root, f"refused-{number}", ["-DVANTREL_QUALIFICATION=OFF"])
                    build.output = ""
                    configure_env = {"VANTREL_SIGNING_PASSPHRASE": at_configure} if at_configure else {}
                    build.env = {**{k: v for k, v in build.env.items() if k != "VANTREL_SIGNING_PASSPHRASE"},
                                 **configure_env}
                    # The shared cache keeps what an earlier row set, unless set again.
                    configure = build.configure("-DVANTREL_SIGNING_TIMESTAMP_URL=",
                                                "-DVANTREL_SIGNING_REQUIRE_TIMESTAMP=OFF", *options)
                    if build is not shared:
                        self.assertNotEqual(configure.returncode, 0, build.output)
                        # (CMake's own message starts with a capital.)
                        self.assertIn(line.lower(), " ".join(build.output.split()).lower())
                        self.assertFalse(build.updater.exists())
                        continue
                    self.assertEqual(configure.returncode, 0, build.output)
                    if "since the configuration" in what:
                        shutil.copy2(expired, current)
                    started = time.monotonic()
                    result = build.build({"VANTREL_SIGNING_PASSPHRASE": at_build} if at_build else {})
                    took = time.monotonic() - started
                    self.assertNotEqual(result.returncode, 0, build.output)
                    ours = our_lines(build.output)
                    self.assertEqual(len(ours), 1, build.output[-6000:])
                    self.assertIn(line, ours[0])
                    self.assertTrue(ours[0].startswith("release: signing failed: "), ours[0])
                    self.assertFalse(build.updater.exists(), "an unsigned updater is left under the release name")
                    self.assertFalse(build.release_manifest.exists(), "a release manifest is left behind")
                    self.assertEqual(list(build.folder.glob("*.signing")), [])
                    self.assertNotIn(PASSPHRASE, build.output)
                    self.assertEqual(files_holding(build.folder, PASSPHRASE.encode()), [])
                    if "out of reach" in what:
                        # osslsigncode's own words follow the line.
                        self.assertIn("  | ", build.output)
                        self.assertIn("Connection refused", build.output)
                    if "never answers" in what:
                        self.assertEqual(len(holding.connections), 2, "one request and one retry")
                        # Each request waited out the limit, and no longer.
                        self.assertGreaterEqual(took, 2 * SHORT_TIME_LIMIT)
                        self.assertLess(took, 120)

    def test_a_build_stopped_while_signing_leaves_nothing_behind(self):
        with scratch("release-sign-stop-") as root, HoldingServer() as holding:
            (root / "kit").mkdir()
            kit = SigningKit(root / "kit")
            build = Build(root, "build", [*kit.options(), "-DVANTREL_QUALIFICATION=OFF",
                                          f"-DVANTREL_SIGNING_TIMESTAMP_URL={holding.url}"])
            self.assertEqual(build.configure().returncode, 0, build.output)
            unfinished = ("vantrel-updater.exe.", "vantrel-updater.release.txt.")
            for number in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(signal.Signals(number).name):
                    started = len(kit.records())
                    process = subprocess.Popen(["cmake", "--build", str(build.folder), "--target", "vantrel-updater"],
                                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=build.source,
                                               env={**build.env, "VANTREL_SIGNING_PASSPHRASE": PASSPHRASE},
                                               start_new_session=True)
                    try:
                        # Until osslsigncode waits for the service (bounded by the case's time-out).
                        deadline = time.monotonic() + 300
                        while len(kit.records()) == started or not holding.connections[started:]:
                            self.assertIsNone(process.poll(), "the build ended before it signed")
                            self.assertLess(time.monotonic(), deadline, "osslsigncode never asked the service")
                            time.sleep(0.2)
                        record = kit.records()[-1]
                        os.killpg(process.pid, number)
                        output = process.communicate(timeout=60)[0].decode(errors="replace")
                    finally:
                        if process.poll() is None:
                            os.killpg(process.pid, signal.SIGKILL)
                            process.wait()
                    self.assertNotEqual(process.returncode, 0, output)
                    # The step's stop message reaches the build's output.
                    self.assertIn(f"release: stopped by {signal.Signals(number).name}; {build.updater} was removed",
                                  output)
                    self.assertNotIn("Traceback", output)
                    # cmake ends at once on SIGTERM; the release step may take
                    # a moment more to clean up.
                    deadline = time.monotonic() + 60
                    def left():
                        return (running(record["pid"]) or build.updater.exists() or
                                [path for path in build.folder.iterdir() if path.name.startswith(unfinished)])

                    while left() and time.monotonic() < deadline:
                        time.sleep(0.2)
                    self.assertFalse(running(record["pid"]), "osslsigncode is still running")
                    self.assertEqual([path.name for path in build.folder.iterdir() if path.name.startswith(unfinished)],
                                     [])
                    self.assertFalse(build.updater.exists(), "an unsigned updater is left under the release name")
                    self.assertEqual(files_holding(build.temporary, PASSPHRASE.encode()), [])

    def test_a_hard_kill_while_signing_leaves_nothing_running_and_no_secret(self):
        """kill -KILL -- -<the build's process group>, as `timeout -s KILL` or a
        CI runner's hard kill does it, while osslsigncode waits for a
        time-stamping service that never answers."""
        with scratch("release-hard-kill-") as root, HoldingServer() as holding:
            (root / "kit").mkdir()
            kit = SigningKit(root / "kit")
            build = Build(root, "build", [*kit.options(), "-DVANTREL_RELEASE=ON", "-DVANTREL_QUALIFICATION=OFF"])
            # The last good release, signed without a time stamp.
            build.make(self, env={"VANTREL_SIGNING_PASSPHRASE": PASSPHRASE})
            folder = build.folder / "release"
            before = folder_contents(folder)
            self.assertEqual(build.configure(f"-DVANTREL_SIGNING_TIMESTAMP_URL={holding.url}").returncode, 0,
                             build.output)
            left = hard_kill(self, build, lambda _: holding.connections, "osslsigncode never asked the service",
                             patience=10, env={"VANTREL_SIGNING_PASSPHRASE": PASSPHRASE})
            with self.subTest("a few seconds later no process of the build remains"):
                self.assertEqual(left, {})
            with self.subTest("no file under TMPDIR or the build folder holds the passphrase"):
                self.assertEqual(files_holding(build.temporary, PASSPHRASE.encode()), [])
                self.assertEqual(files_holding(build.folder, PASSPHRASE.encode()), [])
            with self.subTest("the release folder is as it was"):
                self.assertTrue(folder_contents(folder) == before, "the release folder changed")

    def test_configuration_refuses_incomplete_or_unsafe_signing_settings(self):
        with scratch("release-sign-refuse-") as root:
            (root / "kit").mkdir()
            kit = SigningKit(root / "kit")
            missing = root / "kit" / "no-such-certificate.pem"
            # (what, options, expected message)
            cases = [
                ("certificate without key", [f"-DVANTREL_SIGNING_CERTIFICATE={kit.certificate}"],
                 "needs both VANTREL_SIGNING_CERTIFICATE and VANTREL_SIGNING_KEY"),
                ("key without certificate", [f"-DVANTREL_SIGNING_KEY={kit.key}"],
                 "needs both VANTREL_SIGNING_CERTIFICATE and VANTREL_SIGNING_KEY"),
                ("certificate that does not exist",
                 [f"-DVANTREL_SIGNING_CERTIFICATE={missing}", f"-DVANTREL_SIGNING_KEY={kit.key}"],
                 f"Signing file '{missing}' is not an existing file"),
                ("passphrase as a CMake setting", [*kit.options(), f"-DVANTREL_SIGNING_PASSPHRASE={PASSPHRASE}"],
                 "VANTREL_SIGNING_PASSPHRASE is not a CMake setting"),
                # Signed, it is a release without the release preset.
                ("signed with the demo image", [*kit.options(), "-DVANTREL_FIRMWARE_FILE=DEMO"],
                 "is the demo image; a release needs the maker's firmware image"),
                ("signed with the placeholder address",
                 [*kit.options(), "-DVANTREL_SUPPORT_ADDRESS=support@vantrel.example"],
                 "VANTREL_SUPPORT_ADDRESS 'support@vantrel.example': is the placeholder"),
            ]
            for number, (what, options, message) in enumerate(cases):
                with self.subTest(what):
                    build = Build(root, f"case-{number}")
                    demo = str(build.folder / "demo-firmware.bin")
                    build.options += [option.replace("=DEMO", f"={demo}") for option in options]
                    result = build.configure()
                    self.assertNotEqual(result.returncode, 0, build.output)
                    self.assertIn(message, " ".join(build.output.split()))
                    self.assertEqual(files_holding(build.folder, PASSPHRASE.encode()), [])


# The release step, stopped by SIGINT right after it has copied its first
# source file into the new release folder.
INTERRUPTED_STEP = """\
import os, runpy, shutil, signal, sys
release_dir, settings, updater = sys.argv[1:]
sys.path.insert(0, release_dir)
copy = shutil.copy2
def copy_then_interrupt(source, target, **options):
    copied = copy(source, target, **options)
    if os.path.basename(os.path.dirname(target)) == "sources":
        os.kill(os.getpid(), signal.SIGINT)
    return copied
shutil.copy2 = copy_then_interrupt
sys.argv = [os.path.join(release_dir, "release.py"), settings, updater]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


class Interrupted(unittest.TestCase):
    def setUp(self):
        require_windows_toolchain()

    def test_a_folder_write_stopped_then_the_next_build_succeeds(self):
        with scratch("release-interrupted-") as root:
            build = Build(root, "windows-release", ["-DVANTREL_RELEASE=ON", "-DVANTREL_QUALIFICATION=OFF"])
            build.make(self)
            folder = build.folder / "release"
            before = folder_contents(folder)
            settings = build.folder / "CMakeFiles" / "vantrel-updater.release" / "settings.json"
            stopped = subprocess.run([sys.executable, "-c", INTERRUPTED_STEP, str(build.source / "release"),
                                      str(settings), str(build.updater)], capture_output=True, text=True,
                                     timeout=300)
            with self.subTest("the stopped step says so in one line and cleans up"):
                self.assertEqual(stopped.returncode, -signal.SIGINT, stopped.stdout + stopped.stderr)
                self.assertEqual(our_lines(stopped.stderr), [
                    f"release: stopped by SIGINT; {build.updater} was removed, the release folder was left as it was"])
                self.assertEqual(sorted(path.name for path in build.folder.iterdir()
                                        if path.name.startswith(("vantrel-updater.", "release"))), ["release"])
                self.assertTrue(folder_contents(folder) == before, "the release folder changed")
            with self.subTest("the next build makes the release"):
                build.output = ""
                result = build.build()
                self.assertEqual(result.returncode, 0, build.output[-6000:])
                self.assertNotIn("Traceback", build.output)
                self.assertIn(f"release: done, in {folder}", build.output)
                self.assertEqual((folder / "vantrel-updater.release.txt").read_bytes(),
                                 build.release_manifest.read_bytes())
                self.assertEqual((folder / "vantrel-updater.exe").read_bytes(), build.updater.read_bytes())


def icon_file(path):
    """A 16 x 16, 32-bit .ico; returns the image bytes that RT_ICON holds."""
    header = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, 0, 0, 0, 0, 0)
    image = header + bytes(range(256)) * 4 + bytes(64)
    pathlib.Path(path).write_bytes(struct.pack("<HHH", 0, 1, 1) +
                                   struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(image), 22) + image)
    return image


# A dfu-util that cannot flash, as 0.10 built plainly for Windows: two of its
# files disagree on off_t, so it reads the file's ID as 0000:0000.
BROKEN_TOOL = r"""
#include <stdio.h>
int main(void) {
    printf("dfu-util 0.10\n\nCopyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
           "This program is Free Software and has ABSOLUTELY NO WARRANTY\n\n");
    fprintf(stderr, "dfu-util: File ID 0000:0000 does not match device (0483:df11)\n");
    return 74;
}
"""


def build_broken_tool(folder):
    source = pathlib.Path(folder) / "broken-dfu-util.c"
    source.write_text(BROKEN_TOOL)
    tool = pathlib.Path(folder) / TOOL_NAME
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-o", str(tool), str(source)], check=True, capture_output=True)
    return tool


def release_names(build):
    """What a failed release must not leave: the updater, its manifest, the release folder."""
    return [path for path in (build.updater, build.release_manifest, build.folder / "release") if path.exists()]


class Release(unittest.TestCase):
    """Release builds (VANTREL_RELEASE=ON) of the Windows updater from a fresh
    copy of the sources: qualified on the simulated device before signing,
    with the notices, sources, SPDX document and checksums in the release
    folder."""

    def setUp(self):
        require_windows_toolchain()
        for program in ("osslsigncode", "openssl", "dpkg-source", "sha256sum"):
            if shutil.which(program) is None:
                self.skipTest(f"{program} is not installed")
        if not wine.installed():
            self.skipTest("the qualification runs the Windows twin under Wine, which is not installed")

    def test_signed_release_qualifies_and_ships_notices_and_sources(self):
        with scratch("release-folder-") as root, TimeStampingService(root / "tsa") as service:
            (root / "kit").mkdir()
            kit = SigningKit(root / "kit")
            icon = icon_file(root / "kit" / "vantrel.ico")
            build = Build(root, "windows-release", ["-DVANTREL_RELEASE=ON", "-DVANTREL_QUALIFY_LAYOUT=f411xe",
                                                    "-DVANTREL_COMPANY_NAME=Vantrel Devices GmbH",
                                                    f"-DVANTREL_ICON_FILE={root / 'kit' / 'vantrel.ico'}",
                                                    f"-DVANTREL_SIGNING_TIMESTAMP_URL={service.url}",
                                                    "-DVANTREL_SIGNING_REQUIRE_TIMESTAMP=ON", *kit.options()])
            build.make(self, env={"VANTREL_SIGNING_PASSPHRASE": PASSPHRASE})
            folder = build.folder / "release"
            names = sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())
            sources = ["dfu-util_0.11-1.debian.tar.xz", "dfu-util_0.11-1.dsc", "dfu-util_0.11.orig.tar.gz",
                       "libusb-1.0_1.0.26-1.debian.tar.xz", "libusb-1.0_1.0.26-1.dsc",
                       "libusb-1.0_1.0.26.orig.tar.bz2"]
            recipe = ["recipe/BUILDING.txt", "recipe/deps", "recipe/deps.pins"]
            self.assertEqual(names, sorted(["SHA256SUMS", "THIRD-PARTY-NOTICES.txt", "vantrel-updater.exe",
                                            "vantrel-updater.release.txt", "vantrel-updater.spdx.json",
                                            *[f"sources/{name}" for name in sources + recipe]]))
            with self.subTest("the build ends with a summary"):
                summary = build.output[build.output.rindex("release: done, in "):]
                for words in (f"release: done, in {folder}\n",
                              f"  firmware {VERSION}, image sha256 {rc.sha256(build.firmware)}\n",
                              f"  support address {SUPPORT_ADDRESS}, driver address https://zadig.akeo.ie\n",
                              "  qualified on layout f411xe (512 KiB of flash)\n",
                              "  signed by CN=Throw-away Vantrel test signer, certificate valid until 20",
                              f"  time-stamped by {service.url}"):
                    self.assertIn(words, summary)
            with self.subTest("the sources carry the recipe of scripts/deps"):
                for name in recipe:
                    self.assertEqual((folder / "sources" / name).read_bytes(),
                                     (DEPS.parent / name).read_bytes())
            updater = folder / "vantrel-updater.exe"
            with self.subTest("the released updater is the signed build, time-stamped"):
                self.assertEqual(updater.read_bytes(), build.updater.read_bytes())
                verify = kit.verify(updater, service.certificate)
                self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
                self.assertEqual(service.answered, 1)
            with self.subTest("SHA256SUMS covers every other file and sha256sum -c accepts it"):
                check = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=folder,
                                       capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                listed = sorted(line.split("  ", 1)[1] for line in (folder / "SHA256SUMS").read_text().splitlines())
                self.assertEqual(listed, [name for name in names if name != "SHA256SUMS"])
            with self.subTest("the release manifest records the qualification"):
                manifest = rc.check_release_manifest(self, updater, VERSION, SUPPORT_ADDRESS, {
                    "firmware image": build.firmware, "flash tool": DEPS / TOOL_NAME,
                    "usb library": DEPS / LIBRARY_NAME})
                self.assertEqual(manifest[""].get("qualification"), "passed")
                self.assertEqual(manifest[""].get("qualification layout"), "f411xe (512 KiB of flash)")
                self.assertEqual(manifest[""].get("qualification tool"), "dfu-util 0.11")
                self.assertEqual(manifest["updater"].get("time stamp"), service.url)
            with self.subTest("the SPDX document lists the updater and its payloads with their hashes"):
                document = json.loads((folder / "vantrel-updater.spdx.json").read_text(encoding="utf-8"))
                self.assertEqual(document["spdxVersion"], "SPDX-2.3")
                self.assertEqual(document["dataLicense"], "CC0-1.0")
                self.assertTrue(document["creationInfo"]["created"].endswith("Z"))
                packages = {package["SPDXID"]: package for package in document["packages"]}
                expected = {
                    "SPDXRef-Package-updater": (updater, VERSION, "NOASSERTION"),
                    "SPDXRef-Package-firmware": (build.firmware, VERSION, "NOASSERTION"),
                    "SPDXRef-Package-dfu-util": (DEPS / TOOL_NAME, "0.11-1", "GPL-2.0-or-later"),
                    "SPDXRef-Package-libusb": (DEPS / LIBRARY_NAME, "2:1.0.26-1", "LGPL-2.1-or-later"),
                }
                gcc = "GPL-3.0-or-later WITH GCC-exception-3.1"
                # The toolchain's code in the files, as their links took it:
                # the Debian package it comes from, its licence and the files
                # that hold it. The updater (posix-thread g++) holds no member
                # of winpthreads or libstdc++.a, only libstdc++'s header
                # templates; scripts/deps builds with the win32-thread gcc,
                # and dfu-util.exe takes nanosleep from winpthreads.
                runtimes = {
                    "SPDXRef-Package-MinGW-w64-runtime-mingw-w64-x86-64-dev": (
                        "mingw-w64-x86-64-dev", "NOASSERTION", ["updater", "dfu-util", "libusb"]),
                    "SPDXRef-Package-winpthreads-mingw-w64-x86-64-dev": (
                        "mingw-w64-x86-64-dev", "MIT AND BSD-3-Clause", ["dfu-util"]),
                    "SPDXRef-Package-libgcc-gcc-mingw-w64-x86-64-posix": (
                        "gcc-mingw-w64-x86-64-posix", gcc, ["updater"]),
                    "SPDXRef-Package-libgcc-gcc-mingw-w64-x86-64-win32": ("gcc-mingw-w64-x86-64-win32", gcc,
                                                                          ["dfu-util", "libusb"]),
                    "SPDXRef-Package-libstdcxx-gxx-mingw-w64-x86-64-posix": (
                        "g++-mingw-w64-x86-64-posix", gcc, ["updater"]),
                }
                self.assertEqual(sorted(packages), sorted([*expected, *runtimes]))
                for spdx_id, (package, licence, holders) in runtimes.items():
                    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                                             text=True).stdout
                    self.assertEqual(packages[spdx_id]["versionInfo"], version)
                    self.assertEqual(packages[spdx_id]["licenseDeclared"], licence)
                    linked = {r["spdxElementId"] for r in document["relationships"]
                              if r["relationshipType"] == "STATIC_LINK" and r["relatedSpdxElement"] == spdx_id}
                    self.assertEqual(linked, {f"SPDXRef-Package-{holder}" for holder in holders}, spdx_id)
                for spdx_id, (file, version, licence) in expected.items():
                    package = packages[spdx_id]
                    self.assertEqual(package["checksums"], [{"algorithm": "SHA256", "checksumValue": rc.sha256(file)}])
                    self.assertEqual(package["versionInfo"], version)
                    self.assertEqual(package["licenseDeclared"], licence)
                self.assertIn("sources/dfu-util_0.11-1.dsc", packages["SPDXRef-Package-dfu-util"]["sourceInfo"])
                self.assertIn("sources/libusb-1.0_1.0.26-1.dsc", packages["SPDXRef-Package-libusb"]["sourceInfo"])
                contained = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
                             for r in document["relationships"]}
                self.assertIn(("SPDXRef-DOCUMENT", "DESCRIBES", "SPDXRef-Package-updater"), contained)
                for payload in ("firmware", "dfu-util", "libusb"):
                    self.assertIn(("SPDXRef-Package-updater", "CONTAINS", f"SPDXRef-Package-{payload}"), contained)
            with self.subTest("the notices hold both copyright files and full licence texts"):
                notices = (folder / "THIRD-PARTY-NOTICES.txt").read_text(encoding="utf-8")
                for words in ("GNU GENERAL PUBLIC LICENSE\n\t\t       Version 2, June 1991",
                              "GNU LESSER GENERAL PUBLIC LICENSE\n\t\t       Version 2.1, February 1999",
                              "Upstream-Name: dfu-util", "Harald Welte",
                              "This package was debianized by Christopher L Cheney",
                              "Daniel Drake", "END OF TERMS AND CONDITIONS"):
                    self.assertTrue(words in notices, f"the notices lack {words!r}")
                self.assertEqual(notices.count("END OF TERMS AND CONDITIONS"), 2)
            with self.subTest("the notices cover the toolchain's runtime that the files carry"):
                # What the binaries themselves show of it: winpthreads' source
                # paths, the MinGW-w64 runtime's failure text; in the updater
                # outside the payloads it carries.
                payloads = [(DEPS / name).read_bytes() for name in (TOOL_NAME, LIBRARY_NAME)]
                carried = {name: path.read_bytes() for name, path in (
                    ("vantrel-updater.exe", updater), (TOOL_NAME, DEPS / TOOL_NAME),
                    (LIBRARY_NAME, DEPS / LIBRARY_NAME))}
                for payload in payloads:
                    self.assertIn(payload, carried["vantrel-updater.exe"])
                    carried["vantrel-updater.exe"] = carried["vantrel-updater.exe"].replace(payload, b"")
                for name, data in carried.items():
                    linked = rf"of mingw-w64-x86-64-dev \(linked into [^)]*{re.escape(name)}"
                    if b"mingw-w64-libraries/winpthreads" in data:
                        self.assertRegex(notices, "winpthreads " + linked)
                    else:
                        self.assertNotRegex(notices, "winpthreads " + linked)
                    if b"Mingw-w64 runtime failure" in data:
                        self.assertRegex(notices, "MinGW-w64 runtime " + linked)
                self.assertIn(b"mingw-w64-libraries/winpthreads", carried[TOOL_NAME])
                for words in ("Files: mingw-w64-libraries/winpthreads/*", "License: ZPL-2.1",
                              "GCC RUNTIME LIBRARY EXCEPTION",
                              "libstdc++ of g++-mingw-w64-x86-64-posix (its header templates compiled into "
                              "vantrel-updater.exe)",
                              f"libgcc of gcc-mingw-w64-x86-64-win32 (linked into {TOOL_NAME}, {LIBRARY_NAME})",
                              "GPL-3.0-or-later WITH GCC-exception-3.1"):
                    self.assertIn(words, notices)
            with self.subTest("the sources unpack to the tool's and the library's sources"):
                unpacked = root / "unpacked"
                unpacked.mkdir()
                for dsc, tree, file in (("dfu-util_0.11-1.dsc", "dfu-util-0.11", "src/dfu_load.c"),
                                        ("libusb-1.0_1.0.26-1.dsc", "libusb-1.0-1.0.26", "libusb/core.c")):
                    # dpkg-source checks the tarballs against the .dsc's checksums.
                    result = subprocess.run(["dpkg-source", "-x", str(folder / "sources" / dsc)], cwd=unpacked,
                                            capture_output=True, text=True)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertTrue((unpacked / tree / file).is_file(), file)
            with self.subTest("no path of the build machine and no settings file under the release's names"):
                self.assertEqual(list(build.folder.glob("vantrel-updater.release.json")), [])
                for path in [*folder.rglob("*"), build.release_manifest]:
                    if path.is_file() and path.suffix not in (".xz", ".gz", ".bz2"):
                        data = path.read_bytes()
                        for needle in (str(root), str(h.SOURCE_DIR), str(kit.key), "/tmp/"):
                            self.assertNotIn(needle.encode(), data, f"{path} names {needle}")
            with self.subTest("the maker's company name and icon"):
                pe = rc.read_resources(updater)
                strings = rc.version_info(pe)[1]
                self.assertEqual(strings.get("CompanyName"), "Vantrel Devices GmbH")
                self.assertEqual(strings.get("LegalCopyright"), "Copyright \u00a9 Vantrel Devices GmbH")
                self.assertEqual(rc.resource(pe, RT_ICON), icon)
                self.assertIn(RT_GROUP_ICON, {entry.id for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries})

    def test_a_hard_kill_while_qualifying_leaves_nothing_running(self):
        """The twin's Wine server, which the release step would stop, ends by
        itself soon after a step killed outright, and its services with it."""
        with scratch("release-hard-kill-qualify-") as root:
            build = Build(root, "windows-release", ["-DVANTREL_RELEASE=ON"])
            self.assertEqual(build.configure().returncode, 0, build.output)
            # Wine's services are up once the twin's server has started.
            left = hard_kill(self, build, lambda commands: any("winedevice.exe" in c for c in commands),
                             "the twin's Wine server never started", patience=30)
            self.assertEqual(left, {})
            # Nor anything of the qualification in the temporary folder: the
            # simulated flash holds the firmware, Wine's server folder the prefix's lock.
            self.assertEqual([path.name for path in build.temporary.rglob("*")
                              if path.name == "flash.bin" or path.name.startswith(("vantrel-qualify-", "wine-"))], [])

    def test_qualification_refuses_what_cannot_update_the_part(self):
        with scratch("release-qualify-") as root:
            broken = build_broken_tool(root)
            big = root / "big-firmware.bin"
            image = bytearray(300 * 1024)
            struct.pack_into("<II", image, 0, 0x20006000, 0x080001D9)
            image[8:] = bytes((i * 13) & 0xFF for i in range(8, len(image)))
            big.write_bytes(image)
            notices = root / "broken-notices.txt"
            notices.write_text("A stand-in that cannot flash; public domain.\n")
            build = Build(root, "windows-release", ["-DVANTREL_RELEASE=ON"])
            # what, options, words of the build's output
            cases = [
                ("a tool that cannot flash", [f"-DVANTREL_FLASH_TOOL_FILE={broken}",
                                              f"-DVANTREL_FLASH_TOOL_NOTICES={notices}",
                                              f"-DVANTREL_FLASH_TOOL_SOURCES={root / 'broken-dfu-util.c'}"],
                 ["the qualification on the simulated device (layout f405) failed",
                  "the twin did not print the success report of version " + VERSION,
                  "--- the twin's exit status: 0 ---\n--- its standard output ---",
                  texts.PROBLEM,
                  "dfu-util 0.10"]),
                ("an image too big for the part", [f"-DVANTREL_FLASH_TOOL_FILE={DEPS / TOOL_NAME}",
                                                   f"-DVANTREL_FIRMWARE_FILE={big}",
                                                   "-DVANTREL_QUALIFY_LAYOUT=f401xc"],
                 ["(layout f401xc) failed", "the firmware image of 307200 bytes does not fit the 262144 bytes",
                  texts.PROBLEM]),
            ]
            for what, options, words in cases:
                with self.subTest(what):
                    build.output = ""
                    self.assertEqual(build.configure(*options).returncode, 0, build.output)
                    result = build.build()
                    self.assertNotEqual(result.returncode, 0, build.output[-6000:])
                    for word in words:
                        self.assertIn(word, build.output)
                    self.assertEqual(release_names(build), [])
            with self.subTest("switched off, the release says it is not qualified"):
                build.output = ""
                self.assertEqual(build.configure("-DVANTREL_QUALIFICATION=OFF").returncode, 0, build.output)
                self.assertIn("VANTREL_QUALIFICATION is OFF: this release is not qualified", " ".join(
                    build.output.split()))
                self.assertEqual(build.build().returncode, 0, build.output[-6000:])
                manifest = rc.parse_release_manifest(build.release_manifest.read_text(encoding="utf-8"))
                self.assertEqual(manifest[""].get("qualification"), "not qualified")
                self.assertNotIn("qualification layout", manifest[""])
                self.assertTrue((build.folder / "release" / "vantrel-updater.release.txt").is_file())
                self.assertIn("  not qualified\n  not signed", build.output)
            with self.subTest("a failed build leaves the last good release folder as it was"):
                folder = build.folder / "release"
                before = {str(path.relative_to(folder)): path.read_bytes() for path in folder.rglob("*")
                          if path.is_file()}
                build.output = ""
                self.assertEqual(build.configure("-DVANTREL_QUALIFICATION=ON", *cases[0][1]).returncode, 0,
                                 build.output)
                self.assertNotEqual(build.build().returncode, 0, build.output[-6000:])
                after = {str(path.relative_to(folder)): path.read_bytes() for path in folder.rglob("*")
                         if path.is_file()}
                self.assertEqual(sorted(after), sorted(before))
                self.assertTrue(after == before, "the release folder changed")
                self.assertFalse(build.updater.exists())
                self.assertFalse(build.release_manifest.exists())
                self.assertEqual([path.name for path in build.folder.iterdir() if path.name.startswith("release.")],
                                 [])


if __name__ == "__main__":
    unittest.main()
