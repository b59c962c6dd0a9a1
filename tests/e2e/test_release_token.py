"""Release builds signed with a key on a PKCS#11 token (a SoftHSM2 token of
the case's own), the key's passphrase and the token's PIN kept to the signing
commands, and the release step's lifetime: it ends with its build, whichever
of the build's processes is killed, and a stop just after the new release
folder took its place says what is true.

The builds are those of test_release: a copy of the source tree under build/,
configured for the Windows updater with its tests off.
"""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import unittest

import harness as h
import release_checks as rc
import test_release as tr

MODULE = pathlib.Path("/usr/lib/softhsm/libsofthsm2.so")
ENGINE = pathlib.Path("/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so")
PIN = "pin-51c7e0-not-in-any-log"
PASSPHRASE = tr.PASSPHRASE
SECRETS = (PIN, PASSPHRASE)


def require_token_tools():
    tr.require_windows_toolchain()
    for program in ("osslsigncode", "openssl", "softhsm2-util", "pkcs11-tool", "cc"):
        if shutil.which(program) is None:
            raise unittest.SkipTest(f"{program} is not installed")
    for path in (MODULE, ENGINE):
        if not path.is_file():
            raise unittest.SkipTest(f"no {path} (Debian packages softhsm2, libengine-pkcs11-openssl)")


class SoftToken:
    """A SoftHSM2 token in `folder` (its configuration, named by SOFTHSM2_CONF
    in `environment`, and its store), an RSA key pair made on it, and a
    self-signed code-signing certificate for that key, made through OpenSSL's
    PKCS#11 engine: the private key never leaves the token."""

    LABEL = "Vantrel signing token"
    KEY_LABEL = "release signer"
    KEY_ID = "a1"

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        (self.folder / "tokens").mkdir(parents=True)
        self.configuration = self.folder / "softhsm2.conf"
        self.configuration.write_text(f"directories.tokendir = {self.folder / 'tokens'}\n"
                                      f"objectstore.backend = file\nlog.level = ERROR\n")
        self.environment = {"SOFTHSM2_CONF": str(self.configuration)}
        self._run(["softhsm2-util", "--init-token", "--free", "--label", self.LABEL, "--so-pin", "so-7d21e9",
                   "--pin", PIN])
        self._run(["pkcs11-tool", "--module", str(MODULE), "--token-label", self.LABEL, "--login", "--pin", PIN,
                   "--keypairgen", "--key-type", "rsa:2048", "--label", self.KEY_LABEL, "--id", self.KEY_ID])
        self.certificate = self.folder / "token-certificate.pem"
        self._run(["openssl", "req", "-new", "-x509", "-engine", "pkcs11", "-keyform", "engine",
                   "-key", f"pkcs11:token={self.LABEL.replace(' ', '%20')};id=%{self.KEY_ID};type=private",
                   "-passin", "env:THROWAWAY_PIN", "-subj", "/CN=Throw-away token signer", "-days", "2",
                   "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning",
                   "-out", str(self.certificate)],
                  {"PKCS11_MODULE_PATH": str(MODULE), "THROWAWAY_PIN": PIN})

    def _run(self, argv, extra=None):
        result = subprocess.run(argv, capture_output=True, text=True, timeout=120,
                                env={**os.environ, **self.environment, **(extra or {})})
        if result.returncode != 0:
            raise AssertionError(f"{argv[0]} failed:\n{result.stdout}{result.stderr}")

    def options(self, module=MODULE, certificate=None, label=None, key_id=""):
        return [f"-DVANTREL_SIGNING_CERTIFICATE={certificate or self.certificate}",
                f"-DVANTREL_SIGNING_PKCS11_MODULE={module}", f"-DVANTREL_SIGNING_TOKEN={self.LABEL}",
                f"-DVANTREL_SIGNING_KEY_LABEL={self.KEY_LABEL if label is None else label}",
                f"-DVANTREL_SIGNING_KEY_ID={key_id}", "-DVANTREL_SIGNING_KEY="]

    @staticmethod
    def key_file_options(kit):
        return [*kit.options(), "-DVANTREL_SIGNING_PKCS11_MODULE=", "-DVANTREL_SIGNING_TOKEN=",
                "-DVANTREL_SIGNING_KEY_LABEL=", "-DVANTREL_SIGNING_KEY_ID="]


# A PKCS#11 module that passes every call to SoftHSM2's and locks, as a real
# token does, after three wrong PINs in a row: from then on every login is
# answered CKR_PIN_LOCKED and the token says it is locked. The count of wrong
# PINs lives in the file that LOCKING_TOKEN_COUNT names.
LOCKING_MODULE = r"""
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef unsigned long rv_t;
typedef rv_t (*any_t)(void);
struct function_list { unsigned char version[2]; any_t functions[68]; };
enum { GET_FUNCTION_LIST = 3, GET_TOKEN_INFO = 6, LOGIN = 18 };
enum { PIN_INCORRECT = 0xA0, PIN_LOCKED = 0xA4, USER_PIN_LOCKED = 0x00040000 };

static struct function_list own;
static struct function_list *real;

static int wrong_pins(void) {
  int count = 0;
  FILE *f = fopen(getenv("LOCKING_TOKEN_COUNT"), "r");
  if (f) { if (fscanf(f, "%d", &count) != 1) count = 0; fclose(f); }
  return count;
}

static void set_wrong_pins(int count) {
  FILE *f = fopen(getenv("LOCKING_TOKEN_COUNT"), "w");
  if (f) { fprintf(f, "%d\n", count); fclose(f); }
}

static rv_t login(unsigned long session, unsigned long user, unsigned char *pin, unsigned long length) {
  if (wrong_pins() >= 3) return PIN_LOCKED;
  rv_t rv = ((rv_t (*)(unsigned long, unsigned long, unsigned char *, unsigned long))real->functions[LOGIN])(
      session, user, pin, length);
  if (rv == PIN_INCORRECT) set_wrong_pins(wrong_pins() + 1);
  else if (rv == 0) set_wrong_pins(0);
  return rv;
}

static rv_t token_info(unsigned long slot, unsigned char *info) {
  rv_t rv = ((rv_t (*)(unsigned long, unsigned char *))real->functions[GET_TOKEN_INFO])(slot, info);
  if (rv == 0 && wrong_pins() >= 3) {
    unsigned long flags;
    memcpy(&flags, info + 96, sizeof flags);
    flags |= USER_PIN_LOCKED;
    memcpy(info + 96, &flags, sizeof flags);
  }
  return rv;
}

rv_t C_GetFunctionList(struct function_list **list) {
  if (!real) {
    void *module = dlopen(SOFTHSM, RTLD_NOW | RTLD_LOCAL);
    rv_t (*get)(struct function_list **) = module ? (rv_t (*)(struct function_list **))dlsym(module, "C_GetFunctionList") : 0;
    if (!get || get(&real) != 0) return 5; /* CKR_GENERAL_ERROR */
    own = *real;
    own.functions[GET_FUNCTION_LIST] = (any_t)C_GetFunctionList;
    own.functions[GET_TOKEN_INFO] = (any_t)token_info;
    own.functions[LOGIN] = (any_t)login;
  }
  *list = &own;
  return 0;
}
"""


def build_locking_module(folder):
    source = pathlib.Path(folder) / "locking-module.c"
    source.write_text(LOCKING_MODULE)
    module = pathlib.Path(folder) / "locking-module.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", f'-DSOFTHSM="{MODULE}"', "-o", str(module), str(source),
                    "-ldl"], check=True, capture_output=True)
    return module


# Stands in for a tool on PATH: notes how it was started and what /proc shows
# of its parent's environment (the one that parent was started with), then
# runs the real one.
RECORDER = """\
#!{python}
import json, os, sys
try:
    with open(f"/proc/{{os.getppid()}}/environ", "rb") as parent:
        parent_environment = parent.read().decode(errors="replace")
except OSError:
    parent_environment = ""
with open({log!r}, "a") as log:
    log.write(json.dumps({{"tool": {name!r}, "argv": sys.argv[1:], "pid": os.getpid(),
                          "environment": dict(os.environ), "parent_environment": parent_environment}}) + "\\n")
os.execv({real!r}, [{real!r}] + sys.argv[1:])
"""


class ToolRecorders:
    """A folder of stand-ins for the tools the release step starts by name or
    by the path the configuration found (osslsigncode, openssl, pkcs11-tool,
    dpkg-query), to go first on the build's PATH."""

    TOOLS = ("osslsigncode", "openssl", "pkcs11-tool", "dpkg-query")

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir()
        self.log = self.folder / "calls.log"
        for name in self.TOOLS:
            path = self.folder / name
            path.write_text(RECORDER.format(python=sys.executable, log=str(self.log), name=name,
                                            real=shutil.which(name)))
            path.chmod(0o755)

    def calls(self):
        if not self.log.is_file():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]


def holds_secret(data):
    return [secret for secret in SECRETS if secret.encode() in data]


def environment_of(pid):
    """The raw environment of a process, empty when it is gone."""
    try:
        return pathlib.Path(f"/proc/{pid}/environ").read_bytes()
    except OSError:
        return b""


def process_facts(pid):
    """(command line, parent pid) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            parent = int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None
    return tr.command_of(pid), parent


class SecretWatch(tr.LoopbackService):
    """Looks at the environment of every process of a build (those carrying
    `mark`) many times a second, on a thread of the test until the case ends
    it, and notes each that holds a secret, with the command lines of its
    ancestors."""

    def __init__(self, mark):
        super().__init__(lifetime=600)
        self.mark = mark.encode()
        self.seen = {}

    def serve_once(self):
        self.seen.update(self.look())
        time.sleep(0.02)

    def close(self):
        pass

    def look(self):
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            environment = environment_of(entry)
            if self.mark not in environment.split(b"\0") or not holds_secret(environment):
                continue
            ancestors, pid = [], int(entry)
            while pid > 1 and len(ancestors) < 12:
                facts = process_facts(pid)
                if facts is None:
                    break
                ancestors.append(facts[0])
                pid = facts[1]
            if ancestors and tr.running(int(entry)):
                found[int(entry)] = ancestors
        return found

    def started_by_the_step(self):
        """The processes seen with a secret that the release step started:
        below release.py, or any Wine process (whose server may have left its
        parent)."""
        def wine(command):
            program = command.split(" ")[0]
            return "wine" in program or program.lower().endswith(".exe")

        def step(command):
            words = command.split(" ")
            return "python" in words[0] and len(words) > 1 and words[1].endswith("release/release.py")

        return {pid: ancestors[0] for pid, ancestors in self.seen.items()
                if any(step(command) for command in ancestors[1:]) or wine(ancestors[0])}


def run_marked_build(build, env):
    """Builds the updater, each process of the build carrying a mark in its
    environment (not VANTREL_, so that the qualification's runs keep it)."""
    mark = f"RELEASE_TEST_BUILD=secrets-{os.getpid()}-{time.monotonic_ns()}"
    with SecretWatch(mark) as watch:
        result = build.build({**env, mark.split("=")[0]: mark.split("=")[1]})
    return result, watch, mark


@h.labels("release", "slow")
class TokenSigning(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        require_token_tools()
        if not tr.wine.installed():
            self.skipTest("the qualification runs the Windows twin under Wine, which is not installed")

    def check_signed(self, build, kit_or_token, what):
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", str(kit_or_token.certificate),
                                 "-in", str(build.updater)], capture_output=True, text=True)
        with self.subTest(f"{what}: osslsigncode verify accepts the signature"):
            self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
            self.assertIn("Signature verification: ok", verify.stdout)
        with self.subTest(f"{what}: the release folder holds the signed updater"):
            self.assertEqual((build.folder / "release" / "vantrel-updater.exe").read_bytes(),
                             build.updater.read_bytes())
            manifest = rc.parse_release_manifest(build.release_manifest.read_text(encoding="utf-8"))
            self.assertEqual(manifest["updater"].get("signature"), "Authenticode")
            self.assertEqual(manifest[""].get("qualification"), "passed")

    def check_secrets_kept(self, build, result, watch, mark, recorders, what):
        with self.subTest(f"{what}: no process that the release step starts has a secret in its environment"):
            self.assertEqual(watch.started_by_the_step(), {})
            leaked = [(call["tool"], call["argv"][:2]) for call in recorders.calls()
                      if any(secret in value for value in call["environment"].values() for secret in SECRETS)]
            self.assertEqual(leaked, [])
        with self.subTest(f"{what}: the step that starts the tools shows no secret in its /proc environ, which "
                          f"each child keeps until its exec"):
            self.assertEqual([call["tool"] for call in recorders.calls()
                              if any(secret in call["parent_environment"] for secret in SECRETS)], [])
        with self.subTest(f"{what}: every tool of the release step ran, none with a secret on its command line"):
            tools = {call["tool"] for call in recorders.calls()}
            self.assertTrue({"osslsigncode", "openssl", "dpkg-query"} <= tools, tools)
            self.assertEqual([call["argv"] for call in recorders.calls()
                              if any(secret in " ".join(call["argv"]) for secret in SECRETS)], [])
        with self.subTest(f"{what}: the qualification ran under Wine, watched"):
            self.assertIn("qualified on layout", result.stdout + result.stderr)
        with self.subTest(f"{what}: no process of the build is left holding a secret"):
            self.assertEqual({pid: tr.command_of(pid) for pid in tr.processes_marked(mark)
                              if holds_secret(environment_of(pid))}, {})
        with self.subTest(f"{what}: no secret in the output, the build folder or TMPDIR"):
            self.assertEqual(holds_secret(build.output.encode()), [])
            for folder in (build.folder, build.temporary):
                for secret in SECRETS:
                    self.assertEqual(tr.files_holding(folder, secret.encode()), [])

    def test_signed_with_a_key_file_and_with_a_token_the_secrets_reach_only_the_signing(self):
        with tr.scratch("release-token-") as root:
            (root / "kit").mkdir()
            kit = tr.SigningKit(root / "kit")
            token = SoftToken(root / "token")
            recorders = ToolRecorders(root / "recorders")
            build = tr.Build(root, "windows-release", ["-DVANTREL_RELEASE=ON", "-DVANTREL_QUALIFY_LAYOUT=f411xe"],
                             env={**token.environment, "PATH": f"{recorders.folder}:{os.environ['PATH']}"})
            # Both secrets are set for both builds: neither may go further
            # than the commands that sign.
            secrets = {"VANTREL_SIGNING_PASSPHRASE": PASSPHRASE, "VANTREL_SIGNING_PIN": PIN}
            tool = f"-DVANTREL_OSSLSIGNCODE={recorders.folder / 'osslsigncode'}"
            for what, options, signer in (("a key file", SoftToken.key_file_options(kit), kit),
                                          ("a key on a token", token.options(), token)):
                with self.subTest(what):
                    self.assertEqual(build.configure(*options, tool).returncode, 0, build.output[-6000:])
                    recorders.log.unlink(missing_ok=True)
                    result, watch, mark = run_marked_build(build, secrets)
                    self.assertEqual(result.returncode, 0, build.output[-6000:])
                    self.check_signed(build, signer, what)
                    self.check_secrets_kept(build, result, watch, mark, recorders, what)
                    sign = [call for call in recorders.calls() if call["argv"][:1] == ["sign"]]
                    self.assertEqual(len(sign), 1, sign)
                    if signer is token:
                        with self.subTest("the token's key is named by its PKCS#11 URI, through the engine"):
                            self.assertIn("-pkcs11module", sign[0]["argv"])
                            self.assertIn("-pkcs11engine", sign[0]["argv"])
                            # The PIN waits for it in a pipe.
                            self.assertRegex(sign[0]["argv"][sign[0]["argv"].index("-readpass") + 1],
                                             r"^/dev/fd/\d+$")
                            self.assertIn("pkcs11:token=Vantrel%20signing%20token;object=release%20signer;"
                                          "type=private", sign[0]["argv"])
                            self.assertIn("signed by CN=Throw-away token signer", build.output)

    def test_each_token_fault_is_one_line_and_keeps_the_last_release(self):
        with tr.scratch("release-token-fail-") as root:
            token = SoftToken(root / "token")
            module = root / "token" / "module-copy.so"
            shutil.copy2(MODULE, module)
            locking = build_locking_module(root / "token")
            count = root / "token" / "wrong-pins"
            (root / "kit").mkdir()
            other = tr.SigningKit(root / "kit")
            unplugged = root / "unplugged.conf"
            (root / "no-tokens").mkdir()
            unplugged.write_text(f"directories.tokendir = {root / 'no-tokens'}\nobjectstore.backend = file\n")
            build = tr.Build(root, "windows-release", ["-DVANTREL_RELEASE=ON", "-DVANTREL_QUALIFICATION=OFF"],
                             env={**token.environment, "LOCKING_TOKEN_COUNT": str(count)})
            self.assertEqual(build.configure(*token.options()).returncode, 0, build.output[-6000:])
            build.make(self, env={"VANTREL_SIGNING_PIN": PIN})
            folder = build.folder / "release"
            before = tr.folder_contents(folder)
            wrong = {"VANTREL_SIGNING_PIN": "0000"}
            right = {"VANTREL_SIGNING_PIN": PIN}
            pin_line = f"the PIN in VANTREL_SIGNING_PIN is not the PIN of the token '{token.LABEL}'"
            # (what, options, environment of the build and what is done
            #  before it, the words of the one line; configure: refused there)
            cases = [
                ("a key label the token does not hold", token.options(label="no such key"), None, None,
                 f"the token '{token.LABEL}' holds no key labelled 'no such key'"),
                ("a key id the token does not hold", token.options(label="", key_id="b2"), None, None,
                 f"the token '{token.LABEL}' holds no key with id b2"),
                ("a token that is not there", [*token.options(), "-DVANTREL_SIGNING_TOKEN=Another token"], None,
                 None, "no token labelled 'Another token' is present"),
                ("a certificate of another key", token.options(certificate=other.certificate), None, None,
                 f"the key labelled '{token.KEY_LABEL}' on the token '{token.LABEL}' does not belong to the "
                 f"certificate {other.certificate}"),
                ("a module that is not there", token.options(module=root / "no-module.so"), None, None,
                 f"Signing file '{root / 'no-module.so'}' is not an existing file"),
                ("the PIN as a CMake setting", [*token.options(), "-DVANTREL_SIGNING_PIN=typed-by-mistake"], None,
                 None, "VANTREL_SIGNING_PIN is not a CMake setting: it has been removed from the cache"),
                ("no PIN", token.options(), {}, None,
                 f"the key on the token '{token.LABEL}' needs the token's PIN: set it in the environment "
                 f"variable VANTREL_SIGNING_PIN"),
                ("a wrong PIN", token.options(), wrong, None, pin_line),
                ("the module gone since the configuration", token.options(module=module), right, module.unlink,
                 f"the PKCS#11 module {module} is missing"),
                ("the token unplugged since the configuration", token.options(), {**right,
                                                                                  "SOFTHSM2_CONF": str(unplugged)},
                 None, f"no token labelled '{token.LABEL}' is present"),
            ]
            # A token that locks after three wrong PINs: three builds with a
            # wrong one, then the right one finds it locked.
            cases += [(f"wrong PIN {n} of 3", token.options(module=locking), wrong, None, pin_line)
                      for n in (1, 2, 3)]
            cases.append(("a token locked after too many wrong PINs", token.options(module=locking), right, None,
                          f"the token '{token.LABEL}' is locked after too many wrong PINs"))
            for what, options, env, before_build, line in cases:
                with self.subTest(what):
                    build.output = ""
                    configure = build.configure(*options)
                    if env is None:
                        self.assertNotEqual(configure.returncode, 0, build.output[-6000:])
                        self.assertIn(line, " ".join(build.output.split()))
                    else:
                        self.assertEqual(configure.returncode, 0, build.output[-6000:])
                        # The step runs again only after a new link.
                        build.updater.unlink(missing_ok=True)
                        if before_build:
                            before_build()
                        started = time.monotonic()
                        result = build.build(env)
                        took = time.monotonic() - started
                        self.assertNotEqual(result.returncode, 0, build.output[-6000:])
                        ours = tr.our_lines(build.output)
                        self.assertEqual(len(ours), 1, build.output[-6000:])
                        self.assertTrue(ours[0].startswith("release: signing failed: "), ours[0])
                        self.assertIn(line, ours[0])
                        # A relink and the step: the signing's time limit bounds each call.
                        self.assertLess(took, 90)
                        self.assertFalse(build.updater.exists())
                    self.assertNotIn(PIN, build.output)
                    self.assertNotIn("typed-by-mistake", (build.folder / "CMakeCache.txt").read_text())
                    self.assertTrue(tr.folder_contents(folder) == before, "the last release folder changed")
                    self.assertEqual(sorted(path.name for path in build.folder.iterdir()
                                            if path.name.startswith("release")), ["release"])


class SlowTimeStampingService(tr.TimeStampingService):
    """A time-stamping service that answers each request only after `delay`
    seconds; `asked` counts the requests it has begun to answer."""

    def __init__(self, folder, delay):
        super().__init__(folder)
        answer = self.server.RequestHandlerClass
        self.asked = 0
        service = self

        class Slow(answer):
            def do_POST(self):
                service.asked += 1
                time.sleep(delay)
                try:
                    answer.do_POST(self)
                except (BrokenPipeError, ConnectionResetError):
                    # No one waits for the answer any more.
                    pass

        self.server.RequestHandlerClass = Slow


# The release step, stopped by SIGINT as soon as the new release folder has
# taken the place of the last one (when the last one is about to be removed).
STOPPED_AFTER_THE_SWAP = """\
import os, runpy, shutil, signal, sys
release_dir, settings, updater = sys.argv[1:]
sys.path.insert(0, release_dir)
remove_tree = shutil.rmtree
def interrupt_then_remove(path, *args, **options):
    if str(path).endswith(os.sep + "release.previous") and os.path.isdir(path):
        os.kill(os.getpid(), signal.SIGINT)
    return remove_tree(path, *args, **options)
shutil.rmtree = interrupt_then_remove
sys.argv = [os.path.join(release_dir, "release.py"), settings, updater]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@h.labels("release", "slow")
class StepLifetime(unittest.TestCase):
    def setUp(self):
        tr.require_windows_toolchain()
        for program in ("osslsigncode", "openssl"):
            if shutil.which(program) is None:
                self.skipTest(f"{program} is not installed")

    DELAY = 12

    def kill_one(self, build, service, whom, log):
        """Builds the updater, each process of the build carrying a mark, and
        once osslsigncode waits for the service, SIGKILLs `whom` ("ninja",
        or "cmake" for `cmake --build`) alone. Returns {pid: command} of the
        build's processes left 5 s later; waits until past the service's
        answer."""
        mark = f"RELEASE_TEST_BUILD=kill-one-{os.getpid()}-{time.monotonic_ns()}"
        asked = service.asked
        with open(log, "wb") as output:
            process = subprocess.Popen(["cmake", "--build", str(build.folder), "--target", "vantrel-updater"],
                                       stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                       cwd=build.source, start_new_session=True,
                                       env={**build.env, "VANTREL_SIGNING_PASSPHRASE": PASSPHRASE,
                                            mark.split("=")[0]: mark.split("=")[1]})
        try:
            deadline = time.monotonic() + 300
            while service.asked == asked:
                self.assertIsNone(process.poll(), log.read_text(errors="replace")[-6000:])
                self.assertLess(time.monotonic(), deadline, "osslsigncode never asked the service")
                time.sleep(0.1)
            if whom == "cmake":
                victim = process.pid
            else:
                victims = [pid for pid in tr.processes_marked(mark) if tr.command_of(pid).split(" ")[0].endswith(whom)]
                self.assertEqual(len(victims), 1, {pid: tr.command_of(pid) for pid in tr.processes_marked(mark)})
                victim = victims[0]
            killed = time.monotonic()
            os.kill(victim, signal.SIGKILL)
            process.wait(60)
            while tr.processes_marked(mark) and time.monotonic() < killed + 5:
                time.sleep(0.1)
            left = {pid: tr.command_of(pid) for pid in tr.processes_marked(mark)}
            print(f"{whom} killed: the build's processes were gone {time.monotonic() - killed:.2f} s later")
            # Past the service's answer, for whoever would still take it.
            time.sleep(max(0.0, killed + self.DELAY + 3 - time.monotonic()))
            return left
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            for pid in tr.processes_marked(mark):
                os.kill(pid, signal.SIGKILL)

    def test_a_sigkill_to_ninja_or_cmake_alone_ends_the_step_and_keeps_the_folder(self):
        """kill -KILL <ninja> or <cmake --build> (not their group), as a CI
        runner may do it, while osslsigncode waits for a time-stamping service
        that answers late."""
        with tr.scratch("release-kill-one-") as root, SlowTimeStampingService(root / "tsa", self.DELAY) as service:
            (root / "kit").mkdir()
            kit = tr.SigningKit(root / "kit")
            build = tr.Build(root, "build", [*kit.options(), "-DVANTREL_RELEASE=ON", "-DVANTREL_QUALIFICATION=OFF"])
            build.make(self, env={"VANTREL_SIGNING_PASSPHRASE": PASSPHRASE})
            folder = build.folder / "release"
            before = tr.folder_contents(folder)
            self.assertEqual(build.configure(f"-DVANTREL_SIGNING_TIMESTAMP_URL={service.url}").returncode, 0,
                             build.output)
            for whom in ("ninja", "cmake"):
                with self.subTest(f"{whom} killed"):
                    build.updater.unlink(missing_ok=True)
                    log = root / f"kill-{whom}.log"
                    left = self.kill_one(build, service, whom, log)
                    output = log.read_text(errors="replace")
                    with self.subTest("within 5 s of the kill no process of the build remains"):
                        self.assertEqual(left, {})
                    with self.subTest("the step says why it stopped"):
                        self.assertIn(f"release: the build ended ({whom} (pid ", output)
                        self.assertNotIn("Traceback", output)
                    with self.subTest("the release folder is as it was, nothing is under the release's names"):
                        self.assertTrue(tr.folder_contents(folder) == before, "the release folder changed")
                        self.assertFalse(build.updater.exists())
                        self.assertFalse(build.release_manifest.exists())
                        self.assertEqual(sorted(path.name for path in build.folder.iterdir()
                                                if path.name.startswith(("vantrel-updater.", "release"))),
                                         ["release"])
                        self.assertEqual(tr.files_holding(build.temporary, PASSPHRASE.encode()), [])

    def test_a_stop_just_after_the_folder_swap_says_what_is_true_and_leaves_one_folder(self):
        with tr.scratch("release-swap-stop-") as root:
            build = tr.Build(root, "windows-release", ["-DVANTREL_RELEASE=ON", "-DVANTREL_QUALIFICATION=OFF"])
            build.make(self)
            folder = build.folder / "release"
            fresh = tr.folder_contents(folder)
            # What tells the last release from the new one.
            (folder / "last-release.txt").write_text("the last good release\n")
            settings = build.folder / "CMakeFiles" / "vantrel-updater.release" / "settings.json"
            stopped = subprocess.run([sys.executable, "-c", STOPPED_AFTER_THE_SWAP, str(build.source / "release"),
                                      str(settings), str(build.updater)], capture_output=True, text=True,
                                     timeout=300)

            def release_names():
                return sorted(path.name for path in build.folder.iterdir() if path.name.startswith("release"))

            with self.subTest("the stopped step says that the new release is in place"):
                self.assertEqual(stopped.returncode, -signal.SIGINT, stopped.stdout + stopped.stderr)
                self.assertEqual(tr.our_lines(stopped.stderr), [
                    f"release: stopped by SIGINT; the release folder {folder} already held this build's release, "
                    f"complete, and keeps it ({build.updater} is its updater)"])
            with self.subTest("one folder is left, the new release, whole"):
                self.assertEqual(release_names(), ["release"])
                # (The SPDX document's time, and so SHA256SUMS, is the step's own.)
                kept = tr.folder_contents(folder)
                self.assertEqual(sorted(kept), sorted(fresh))
                for name in ("vantrel-updater.exe", "vantrel-updater.release.txt", "THIRD-PARTY-NOTICES.txt"):
                    self.assertEqual(kept[name], fresh[name], name)
            with self.subTest("a failing step leaves no release.previous behind"):
                # What a step killed outright between its renames would leave.
                shutil.copytree(folder, build.folder / "release.previous", dirs_exist_ok=True)
                build.updater.unlink()
                failed = subprocess.run([sys.executable, str(build.source / "release" / "release.py"), str(settings),
                                         str(build.updater)], capture_output=True, text=True, timeout=300)
                self.assertEqual(failed.returncode, 1, failed.stdout + failed.stderr)
                self.assertEqual(release_names(), ["release"])
                self.assertTrue(tr.folder_contents(folder) == kept, "the release folder changed")


if __name__ == "__main__":
    unittest.main()
