#!/usr/bin/env python3
"""The Authenticode signature of the Windows updater: the checks of the
certificate and key, and the calls of osslsigncode, each with a time limit.

  signing.py --check CERTIFICATE KEY   the configuration's check: prints the
                                       signer's subject and expiry, or one
                                       line saying what is wrong (exit 1)
  signing.py --check-token CERTIFICATE MODULE TOKEN label=KEY_LABEL|id=KEY_ID
                                       the same for a key on a PKCS#11 token

The key is a file (PEM or DER, encrypted or not) or lives on a PKCS#11 token
that never lets it out: osslsigncode then signs through OpenSSL's PKCS#11
engine (libp11) and the token's own module.

Every fault ends in a SigningFailure: one line saying what is wrong and what
to do, and the raw output of the tool that found it. The key's passphrase
and the token's PIN come only from the environment variables
VANTREL_SIGNING_PASSPHRASE and VANTREL_SIGNING_PIN. Before anything is
started, start_again_without_secrets() starts the program again with them in a
pipe, and take_secrets() reads them once and removes them from its
environment, so that no tool inherits them, not even for the moment between
its fork and its exec; only the commands that open the key
(openssl pkey, osslsigncode sign) receive one, through a pipe (-passin fd:N,
-readpass /dev/fd/N) that holds it until the command has read it. A secret is
never on a command line, in an environment or in a file, so that not even a
step killed outright leaves it on the disk.
"""
import contextlib
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.parse

from lifetime import ends_with_this_process

PASSPHRASE_VARIABLE = "VANTREL_SIGNING_PASSPHRASE"
PIN_VARIABLE = "VANTREL_SIGNING_PIN"
SECRET_VARIABLES = (PASSPHRASE_VARIABLE, PIN_VARIABLE)
DESCRIPTION = "Vantrel firmware updater"
DEFAULT_TIME_LIMIT = 30
CODE_SIGNING = "Code Signing"
# The unauthenticated attributes that carry a time stamp: an RFC 3161 token
# (1.3.6.1.4.1.311.3.3.1, as osslsigncode -ts adds it) or an Authenticode
# countersignature (1.2.840.113549.1.9.6, -t), DER-encoded.
TIME_STAMP_ATTRIBUTES = (bytes.fromhex("060a2b060104018237030301"), bytes.fromhex("06092a864886f70d010906"))


class SigningFailure(Exception):
    def __init__(self, line, output=""):
        super().__init__(line)
        self.line = line
        self.output = output


# The pipe that holds the secrets of a process started again without them.
SECRETS_FD_VARIABLE = "VANTREL_SIGNING_SECRETS_FD"


def start_again_without_secrets():
    """Starts this program again, in this process, with the passphrase and PIN
    in a pipe instead of its environment, where they were set. A process's
    /proc/PID/environ shows the environment it was started with whatever
    os.environ says since, and so does a child's between its fork and its
    exec: only a new start leaves them out of both. Returns where none is set."""
    if not any(os.environ.get(name) for name in SECRET_VARIABLES):
        return
    secrets = take_secrets()
    read_end, write_end = os.pipe()
    # A few hundred bytes, far below what a pipe holds unread.
    os.write(write_end, json.dumps(secrets).encode())
    os.close(write_end)
    os.set_inheritable(read_end, True)
    os.execve(sys.executable, sys.orig_argv, {**os.environ, SECRETS_FD_VARIABLE: str(read_end)})


def take_secrets(environment=None):
    """{variable: value} of the passphrase and PIN that are set, removed from
    `environment` (this process's own by default, so that no process started
    from now on inherits them), or handed over in the pipe of
    start_again_without_secrets."""
    environment = os.environ if environment is None else environment
    secrets = {}
    handed_over = environment.pop(SECRETS_FD_VARIABLE, None)
    if handed_over is not None:
        with os.fdopen(int(handed_over), "rb") as pipe:
            secrets = json.loads(pipe.read())
    for name in SECRET_VARIABLES:
        value = environment.pop(name, None)
        if value:
            secrets[name] = value
    return secrets


def _environment():
    """The build's environment for openssl and osslsigncode, without a
    secret: the C locale, so that dates and messages are those parsed here."""
    return {**{name: value for name, value in os.environ.items() if name not in SECRET_VARIABLES}, "LC_ALL": "C"}


def run_tool(argv, time_limit, input_bytes=None, environment=None, secret=None):
    """Runs a tool in a session of its own (no terminal to ask a passphrase
    on), with no standard input unless given one. A `secret` waits for the
    tool in a pipe of its own, whose end the tool inherits as the fd that
    replaces "{fd}" in argv. Returns (exit status, output), exit status None
    when the time limit ran out and the tool (its whole process group) was
    stopped. Whatever interrupts the wait (a signal to the build, the end of
    the build) stops the tool too, and so does the end of this process."""
    with _secret_pipe(secret) as read_end:
        if read_end is not None:
            argv = [argument.replace("{fd}", str(read_end)) for argument in argv]
        process = subprocess.Popen(argv, stdin=subprocess.PIPE if input_bytes is not None else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env=environment if environment is not None else _environment(),
                                   start_new_session=True, pass_fds=() if read_end is None else (read_end,),
                                   preexec_fn=ends_with_this_process())
    try:
        output, _ = process.communicate(input_bytes, timeout=time_limit)
        return process.returncode, _hidden(output.decode(errors="replace"), secret)
    except subprocess.TimeoutExpired:
        _stop(process)
        output, _ = process.communicate()
        return None, _hidden(output.decode(errors="replace"), secret)
    except BaseException:
        _stop(process)
        process.wait()
        raise


def _hidden(output, secret):
    return output.replace(secret, "(secret)") if secret else output


@contextlib.contextmanager
def _secret_pipe(secret):
    """The read end of a pipe that holds `secret` (None without one). It is
    written whole before the tool starts and closed here once the tool holds
    its own copy, so that the secret lives only in the pipe until read."""
    if secret is None:
        yield None
        return
    read_end, write_end = os.pipe()
    try:
        # Never blocks: a secret that does not fit the pipe is refused.
        os.set_blocking(write_end, False)
        data = secret.encode()
        try:
            written = os.write(write_end, data)
        except BlockingIOError:
            written = 0
        if written != len(data):
            raise SigningFailure("the passphrase or PIN is too long to hand to the signing tools")
        os.close(write_end)
        write_end = None
        yield read_end
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)


def _stop(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _openssl(arguments, time_limit, input_bytes=None, secret=None):
    return run_tool(["openssl", *arguments], time_limit, input_bytes, secret=secret)


def is_pem(data):
    return b"-----BEGIN " in data


def key_is_encrypted(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    return b"-----BEGIN ENCRYPTED PRIVATE KEY-----" in head or b"Proc-Type: 4,ENCRYPTED" in head


def certificates(path, time_limit):
    """The certificates of a PEM chain or a DER certificate, each as PEM text."""
    with open(path, "rb") as f:
        data = f.read()
    if is_pem(data):
        found = re.findall(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", data, re.S)
        if found:
            return [block + b"\n" for block in found]
        raise SigningFailure(f"the signing certificate {path} holds no PEM certificate (VANTREL_SIGNING_CERTIFICATE)")
    status, output = _openssl(["x509", "-inform", "DER", "-in", path], time_limit)
    if status != 0:
        raise SigningFailure(f"the signing certificate {path} is no certificate in PEM or DER "
                             f"(VANTREL_SIGNING_CERTIFICATE)", output)
    return [output.encode()]


def _date(text):
    # openssl's form: "Dec  2 17:00:00 2026 GMT"
    return datetime.datetime.strptime(" ".join(text.split()), "%b %d %H:%M:%S %Y %Z").replace(
        tzinfo=datetime.timezone.utc)


def certificate_facts(pem, time_limit):
    """Subject, validity and extended key usage of one certificate, and its
    public key (PEM)."""
    status, output = _openssl(["x509", "-noout", "-nameopt", "RFC2253", "-subject", "-startdate", "-enddate",
                               "-ext", "extendedKeyUsage", "-pubkey"], time_limit, pem)
    if status != 0:
        raise SigningFailure("openssl could not read the signing certificate", output)
    facts = {"subject": re.search(r"^subject=(.*)$", output, re.M).group(1).strip(),
             "not_before": _date(re.search(r"^notBefore=(.*)$", output, re.M).group(1)),
             "not_after": _date(re.search(r"^notAfter=(.*)$", output, re.M).group(1)),
             "public_key": re.search(r"-----BEGIN PUBLIC KEY-----.+?-----END PUBLIC KEY-----", output, re.S).group(0)}
    usage = re.search(r"X509v3 Extended Key Usage:.*?\n\s+(.+)$", output, re.M)
    facts["extended_key_usage"] = usage.group(1).strip() if usage else None
    return facts


def key_public_part(key, passphrase, time_limit):
    """The public key (PEM) of the private key, or None when the key is
    encrypted and no passphrase is at hand to open it."""
    with open(key, "rb") as f:
        data = f.read()
    encrypted = key_is_encrypted(key)
    if encrypted and not passphrase:
        return None
    arguments = ["pkey", "-in", key, "-pubout", "-inform", "PEM" if is_pem(data) else "DER"]
    # openssl reads the passphrase from a pipe of its own.
    arguments += ["-passin", "fd:{fd}"] if passphrase else ["-passin", "pass:"]
    status, output = _openssl(arguments, time_limit, secret=passphrase)
    if status == 0:
        return _public_key_pem(output)
    if passphrase and (encrypted or re.search(r"bad decrypt|wrong password|bad password", output, re.I)):
        raise SigningFailure(f"the passphrase in {PASSPHRASE_VARIABLE} does not open the key {key}: set the key's "
                             f"own passphrase", output)
    if not passphrase and re.search(r"bad decrypt|password|pass phrase", output, re.I):
        return None
    raise SigningFailure(f"the signing key {key} is no private key in PEM or DER (VANTREL_SIGNING_KEY)", output)


def _public_key_pem(text):
    return re.search(r"-----BEGIN PUBLIC KEY-----.+?-----END PUBLIC KEY-----", text, re.S).group(0)


class Token:
    """A key on a PKCS#11 token: the token's module, the token's label and
    the key's label or id (hex), as the settings name them."""

    def __init__(self, module, label, key_label="", key_id=""):
        self.module = module
        self.label = label
        self.key_label = key_label
        self.key_id = key_id.replace(":", "").lower()

    @classmethod
    def of(cls, settings):
        if not settings.get("signing_pkcs11_module"):
            return None
        return cls(settings["signing_pkcs11_module"], settings["signing_token"],
                   settings.get("signing_key_label", ""), settings.get("signing_key_id", ""))

    @property
    def key(self):
        """How the settings name the key, for the messages."""
        return f"labelled '{self.key_label}'" if self.key_label else f"with id {self.key_id}"

    def uri(self):
        """The key's PKCS#11 URI (RFC 7512) for the engine; it holds no PIN."""
        parts = [f"token={urllib.parse.quote(self.label, safe='')}"]
        if self.key_label:
            parts.append(f"object={urllib.parse.quote(self.key_label, safe='')}")
        if self.key_id:
            parts.append("id=" + "".join(f"%{self.key_id[i:i + 2]}" for i in range(0, len(self.key_id), 2)))
        return "pkcs11:" + ";".join(parts) + ";type=private"

    def selector(self):
        """pkcs11-tool's arguments for the key's objects."""
        return ["--label", self.key_label] if self.key_label else ["--id", self.key_id]

    def public_key(self, time_limit):
        """The key's public part (PEM), read without the PIN from the token's
        public key object or, where the token shows none, its certificate.
        Raises a SigningFailure when the module, the token or the key is not
        there."""
        if not os.path.isfile(self.module):
            raise SigningFailure(f"the PKCS#11 module {self.module} is missing (VANTREL_SIGNING_PKCS11_MODULE): "
                                 f"install the token's software or name its module")
        private = tempfile.mkdtemp(prefix="vantrel-token-")
        try:
            found = os.path.join(private, "object.der")
            outputs = []
            for kind, convert in (("pubkey", ["pkey", "-pubin", "-inform", "DER", "-pubout"]),
                                  ("cert", ["x509", "-inform", "DER", "-noout", "-pubkey"])):
                status, output = run_tool(["pkcs11-tool", "--module", self.module, "--token-label", self.label,
                                           "--read-object", "--type", kind, *self.selector(), "-o", found],
                                          time_limit)
                outputs.append(output)
                if status is None:
                    raise SigningFailure(f"the PKCS#11 module {self.module} did not answer within {time_limit} s",
                                         output)
                if "Failed to load pkcs11 module" in output:
                    raise SigningFailure(f"the PKCS#11 module {self.module} cannot be loaded "
                                         f"(VANTREL_SIGNING_PKCS11_MODULE): name the token's PKCS#11 library", output)
                if re.search(r"No slot with token named|No slot with a token", output):
                    raise SigningFailure(f"no token labelled '{self.label}' is present (VANTREL_SIGNING_TOKEN): plug "
                                         f"it in, or name its label as `pkcs11-tool --module {self.module} -L` shows it",
                                         output)
                if status == 0 and os.path.isfile(found):
                    status, converted = _openssl([*convert, "-in", found], time_limit)
                    if status == 0:
                        return _public_key_pem(converted)
                    outputs.append(converted)
                _remove(found)
            raise SigningFailure(f"the token '{self.label}' holds no key {self.key} (VANTREL_SIGNING_KEY_LABEL, "
                                 f"VANTREL_SIGNING_KEY_ID): no public key or certificate of it shows; `pkcs11-tool "
                                 f"--module {self.module} --list-objects` lists what it holds", "\n".join(outputs))
        finally:
            shutil.rmtree(private, ignore_errors=True)


def check(certificate, key, passphrase, time_limit=DEFAULT_TIME_LIMIT, now=None, token=None):
    """Checks the certificate and the key (a file, or `token`'s) before
    anything is signed. Returns the signer certificate's facts, with
    "key_checked" False when the key is encrypted and no passphrase was at
    hand (the signing then checks it)."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    chain = [certificate_facts(pem, time_limit) for pem in certificates(certificate, time_limit)]
    if token is not None:
        public_key = token.public_key(time_limit)
        key_named = f"the key {token.key} on the token '{token.label}'"
        setting = "VANTREL_SIGNING_KEY_LABEL or VANTREL_SIGNING_KEY_ID"
    else:
        public_key = key_public_part(key, passphrase, time_limit)
        key_named, setting = f"the signing key {key}", "VANTREL_SIGNING_KEY"
    if public_key is None:
        signer = chain[0]
    else:
        matching = [facts for facts in chain if facts["public_key"] == public_key]
        if not matching:
            raise SigningFailure(f"{key_named} does not belong to the certificate {certificate}: name the key of "
                                 f"that certificate in {setting} (or the certificate of that key)")
        signer = matching[0]
    when = "%Y-%m-%d %H:%M UTC"
    if now < signer["not_before"]:
        raise SigningFailure(f"the signing certificate {certificate} ({signer['subject']}) is not valid yet: it is "
                             f"valid from {signer['not_before']:{when}}; check the build machine's clock")
    if now > signer["not_after"]:
        raise SigningFailure(f"the signing certificate {certificate} ({signer['subject']}) has expired on "
                             f"{signer['not_after']:{when}}: renew it and name the new one in "
                             f"VANTREL_SIGNING_CERTIFICATE")
    usage = signer["extended_key_usage"]
    if usage is not None and CODE_SIGNING not in [part.strip() for part in usage.split(",")]:
        raise SigningFailure(f"the signing certificate {certificate} ({signer['subject']}) is not for code signing: "
                             f"its extended key usage is {usage}; use a code-signing certificate")
    return {**signer, "key_checked": public_key is not None}


def _time_limit(settings):
    return int(settings.get("signing_time_limit") or DEFAULT_TIME_LIMIT)


def check_for_signing(settings, secrets):
    """The build's checks before anything else happens: a required time stamp
    has a service, an encrypted key has its passphrase and a token its PIN,
    the certificate and key pass check(). `secrets` are take_secrets()'.
    Returns the signer's facts. The token's PIN is not tried here: each
    wrong try brings the token nearer to locking, so the signing is its one
    try."""
    if settings.get("signing_require_timestamp") and not settings.get("signing_timestamp_url"):
        raise SigningFailure("a time stamp is required (VANTREL_SIGNING_REQUIRE_TIMESTAMP) but "
                             "VANTREL_SIGNING_TIMESTAMP_URL is empty: name a time-stamping service")
    token = Token.of(settings)
    if token is not None:
        _require_pin(token, secrets)
        return check(settings["signing_certificate"], None, None, _time_limit(settings), token=token)
    key = settings["signing_key"]
    passphrase = secrets.get(PASSPHRASE_VARIABLE)
    _require_passphrase(key, passphrase)
    return check(settings["signing_certificate"], key, passphrase, _time_limit(settings))


def _require_passphrase(key, passphrase):
    if passphrase is None and key_is_encrypted(key):
        raise SigningFailure(f"the key {key} is encrypted: set its passphrase in the environment variable "
                             f"{PASSPHRASE_VARIABLE} of the build")


def _require_pin(token, secrets):
    if not secrets.get(PIN_VARIABLE):
        raise SigningFailure(f"the key on the token '{token.label}' needs the token's PIN: set it in the environment "
                             f"variable {PIN_VARIABLE} of the build")


def _classify(output, timestamp_url, status, time_limit, token):
    """The line for a failed osslsigncode call."""
    if timestamp_url and status is None:
        return f"the time-stamping service {timestamp_url} did not answer within {time_limit} s"
    if status is None:
        return f"osslsigncode did not end within {time_limit} s"
    if token is not None:
        line = _token_fault(output, token)
        if line:
            return line
    if timestamp_url and "Connection refused" in output:
        return f"the time-stamping service {timestamp_url} refused the connection"
    if re.search(r"Wrong password\?|bad decrypt", output):
        return f"the passphrase in {PASSPHRASE_VARIABLE} does not open the key: set the key's own passphrase"
    answer = re.search(r"parse_http_line1:received error:.*?code=(\d+)(?:, reason=([^\n]*))?", output)
    if timestamp_url and answer:
        reason = f" ({answer.group(2).strip()})" if answer.group(2) and answer.group(2).strip() else ""
        return f"the time-stamping service {timestamp_url} answered HTTP {answer.group(1)}{reason}, not a time stamp"
    if timestamp_url and re.search(r"timestamping failed|HTTP failure|Failed to get data", output, re.I):
        return f"the time-stamping service {timestamp_url} gave no time stamp"
    return f"osslsigncode could not sign the updater (exit status {status})"


def _token_fault(output, token):
    """The line for what the PKCS#11 engine and module said, or None."""
    if re.search(r"PIN locked|CKR_PIN_LOCKED", output):
        return (f"the token '{token.label}' is locked after too many wrong PINs: have it unlocked with its SO PIN "
                f"(its vendor's tool, or pkcs11-tool --init-pin), then set the right PIN in {PIN_VARIABLE}")
    if re.search(r"PIN incorrect|CKR_PIN_INCORRECT|PIN len range|PIN invalid", output):
        return (f"the PIN in {PIN_VARIABLE} is not the PIN of the token '{token.label}': set its user PIN (each "
                f"wrong PIN brings the token nearer to locking; the build tried it once)")
    if re.search(r"Unable to load (PKCS#11 )?module", output):
        return f"the PKCS#11 module {token.module} cannot be loaded (VANTREL_SIGNING_PKCS11_MODULE)"
    if "No matching initialized token" in output:
        return f"no token labelled '{token.label}' is present (VANTREL_SIGNING_TOKEN): plug it in"
    if re.search(r"The private key was not found|object not found", output):
        return f"the token '{token.label}' holds no private key {token.key} (VANTREL_SIGNING_KEY_LABEL, " \
               f"VANTREL_SIGNING_KEY_ID)"
    if "key values mismatch" in output:
        return f"the key {token.key} on the token '{token.label}' does not belong to the signing certificate"
    return None


def has_time_stamp(tool, path, time_limit):
    """Whether the signature of a signed file carries a time stamp."""
    private = tempfile.mkdtemp(prefix="vantrel-signature-")
    try:
        signature = os.path.join(private, "signature.der")
        status, output = run_tool([tool, "extract-signature", "-in", path, "-out", signature], time_limit)
        if status != 0 or not os.path.isfile(signature):
            raise SigningFailure("osslsigncode could not read back the signature it made", output)
        with open(signature, "rb") as f:
            data = f.read()
        return any(attribute in data for attribute in TIME_STAMP_ATTRIBUTES)
    finally:
        shutil.rmtree(private, ignore_errors=True)


def sign(settings, unsigned, signed, secrets):
    """Signs `unsigned` into `signed` (removed again on every failure and
    interruption), with the key file or the token's key. A time-stamp request
    that fails or gets no answer within the time limit is made once more;
    nothing else is, so a wrong PIN is tried once. Returns whether the
    signature is time-stamped."""
    time_limit = _time_limit(settings)
    timestamp_url = settings.get("signing_timestamp_url") or ""
    tool = settings["signing_tool"]
    token = Token.of(settings)
    argv = [tool, "sign"]
    if token is not None:
        _require_pin(token, secrets)
        secret = secrets[PIN_VARIABLE]
        argv += ["-pkcs11engine", settings["signing_pkcs11_engine"], "-pkcs11module", token.module,
                 "-certs", settings["signing_certificate"], "-key", token.uri()]
    else:
        key = settings["signing_key"]
        secret = secrets.get(PASSPHRASE_VARIABLE)
        _require_passphrase(key, secret)
        argv += ["-certs", settings["signing_certificate"], "-key", key]
    argv += ["-h", "sha256", "-n", DESCRIPTION]
    if timestamp_url:
        argv += ["-ts", timestamp_url]
    if secret:
        # The passphrase or PIN waits in a pipe of its own, read once by each call.
        argv += ["-readpass", "/dev/fd/{fd}"]
    try:
        outputs = []
        for attempt in (1, 2):
            _remove(signed)
            status, output = run_tool(argv + ["-in", unsigned, "-out", signed], time_limit, secret=secret)
            outputs.append(output if len(outputs) == 0 else f"(once more)\n{output}")
            if status == 0 and os.path.isfile(signed):
                break
            line = _classify(output, timestamp_url, status, time_limit, token)
            if not (timestamp_url and line.startswith("the time-stamping service")) or attempt == 2:
                if attempt == 2:
                    line += " (asked twice)"
                raise SigningFailure(line, "\n".join(outputs))
    except BaseException:
        _remove(signed)
        raise
    try:
        time_stamped = has_time_stamp(tool, signed, time_limit)
        if timestamp_url and not time_stamped:
            raise SigningFailure(f"the signature has no time stamp although {timestamp_url} was asked for one",
                                 "\n".join(outputs))
    except BaseException:
        _remove(signed)
        raise
    return time_stamped


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def main():
    start_again_without_secrets()
    secrets = take_secrets()
    if len(sys.argv) == 4 and sys.argv[1] == "--check":
        certificate, key, token = sys.argv[2], sys.argv[3], None
    elif len(sys.argv) == 6 and sys.argv[1] == "--check-token" and sys.argv[5].startswith(("label=", "id=")):
        kind, name = sys.argv[5].split("=", 1)
        certificate, key = sys.argv[2], None
        token = Token(sys.argv[3], sys.argv[4], **{"key_label" if kind == "label" else "key_id": name})
    else:
        sys.exit(f"usage: {sys.argv[0]} --check CERTIFICATE KEY\n"
                 f"       {sys.argv[0]} --check-token CERTIFICATE MODULE TOKEN label=KEY_LABEL|id=KEY_ID")
    try:
        facts = check(certificate, key, secrets.get(PASSPHRASE_VARIABLE), token=token)
    except SigningFailure as failure:
        print(failure.line, file=sys.stderr)
        if failure.output.strip():
            print("".join(f"  | {line}\n" for line in failure.output.strip().splitlines()), end="", file=sys.stderr)
        return 1
    print(f"signer: {facts['subject']}, valid until {facts['not_after']:%Y-%m-%d %H:%M UTC}")
    if not facts["key_checked"]:
        print(f"the key is encrypted and {PASSPHRASE_VARIABLE} is not set for the configuration, so whether it "
              f"belongs to the certificate is checked when the build signs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
