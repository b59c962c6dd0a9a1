#!/usr/bin/env python3
"""The Authenticode signature of the Windows updater: the checks of the
certificate and key, and the calls of osslsigncode, each with a time limit.

  signing.py --check CERTIFICATE KEY   the configuration's check: prints the
                                       signer's subject and expiry, or one
                                       line saying what is wrong (exit 1)

Every fault ends in a SigningFailure: one line saying what is wrong and what
to do, and the raw output of the tool that found it. The key's passphrase
comes only from the environment variable VANTREL_SIGNING_PASSPHRASE; openssl
reads it from there by its name (-passin env:...), osslsigncode from a pipe
(-readpass /dev/fd/N) that holds it until osslsigncode has read it. It is
never on a command line and never in a file, so that not even a step killed
outright leaves it on the disk.
"""
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from lifetime import ends_with_this_process

PASSPHRASE_VARIABLE = "VANTREL_SIGNING_PASSPHRASE"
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


def _environment():
    """The build's environment for openssl and osslsigncode: the C locale, so
    that dates and messages are those parsed here."""
    return {**os.environ, "LC_ALL": "C"}


def run_tool(argv, time_limit, input_bytes=None, environment=None, pass_fds=()):
    """Runs a tool in a session of its own (no terminal to ask a passphrase
    on), with no standard input unless given one. Returns (exit status,
    output), exit status None when the time limit ran out and the tool (its
    whole process group) was stopped. Whatever interrupts the wait (a signal
    to the build) stops the tool too, and so does the end of this process."""
    process = subprocess.Popen(argv, stdin=subprocess.PIPE if input_bytes is not None else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=environment if environment is not None else _environment(),
                               start_new_session=True, pass_fds=pass_fds, preexec_fn=ends_with_this_process())
    try:
        output, _ = process.communicate(input_bytes, timeout=time_limit)
        return process.returncode, output.decode(errors="replace")
    except subprocess.TimeoutExpired:
        _stop(process)
        output, _ = process.communicate()
        return None, output.decode(errors="replace")
    except BaseException:
        _stop(process)
        process.wait()
        raise


def _stop(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _openssl(arguments, time_limit, input_bytes=None):
    return run_tool(["openssl", *arguments], time_limit, input_bytes)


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


def key_public_part(key, passphrase_given, time_limit):
    """The public key (PEM) of the private key, or None when the key is
    encrypted and no passphrase is at hand to open it."""
    with open(key, "rb") as f:
        data = f.read()
    encrypted = key_is_encrypted(key)
    if encrypted and not passphrase_given:
        return None
    arguments = ["pkey", "-in", key, "-pubout", "-inform", "PEM" if is_pem(data) else "DER"]
    # Only the variable's name is on the command line; openssl reads its value.
    arguments += ["-passin", f"env:{PASSPHRASE_VARIABLE}"] if passphrase_given else ["-passin", "pass:"]
    status, output = _openssl(arguments, time_limit)
    if status == 0:
        return re.search(r"-----BEGIN PUBLIC KEY-----.+?-----END PUBLIC KEY-----", output, re.S).group(0)
    if passphrase_given and (encrypted or re.search(r"bad decrypt|wrong password|bad password", output, re.I)):
        raise SigningFailure(f"the passphrase in {PASSPHRASE_VARIABLE} does not open the key {key}: set the key's "
                             f"own passphrase", output)
    if not passphrase_given and re.search(r"bad decrypt|password|pass phrase", output, re.I):
        return None
    raise SigningFailure(f"the signing key {key} is no private key in PEM or DER (VANTREL_SIGNING_KEY)", output)


def check(certificate, key, passphrase_given, time_limit=DEFAULT_TIME_LIMIT, now=None):
    """Checks the certificate and key before anything is signed. Returns the
    signer certificate's facts, with "key_checked" False when the key is
    encrypted and no passphrase was at hand (the signing then checks it)."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    chain = [certificate_facts(pem, time_limit) for pem in certificates(certificate, time_limit)]
    public_key = key_public_part(key, passphrase_given, time_limit)
    if public_key is None:
        signer = chain[0]
    else:
        matching = [facts for facts in chain if facts["public_key"] == public_key]
        if not matching:
            raise SigningFailure(f"the signing key {key} does not belong to the certificate {certificate}: name the "
                                 f"key of that certificate in VANTREL_SIGNING_KEY (or the certificate of that key)")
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


def check_for_signing(settings):
    """The build's checks before anything else happens: a required time stamp
    has a service, an encrypted key has its passphrase, the certificate and
    key pass check(). Returns the signer's facts."""
    key = settings["signing_key"]
    if settings.get("signing_require_timestamp") and not settings.get("signing_timestamp_url"):
        raise SigningFailure("a time stamp is required (VANTREL_SIGNING_REQUIRE_TIMESTAMP) but "
                             "VANTREL_SIGNING_TIMESTAMP_URL is empty: name a time-stamping service")
    passphrase_given = bool(os.environ.get(PASSPHRASE_VARIABLE))
    if not passphrase_given and key_is_encrypted(key):
        raise SigningFailure(f"the key {key} is encrypted: set its passphrase in the environment variable "
                             f"{PASSPHRASE_VARIABLE} of the build")
    return check(settings["signing_certificate"], key, passphrase_given,
                 int(settings.get("signing_time_limit") or DEFAULT_TIME_LIMIT))


def _classify(output, timestamp_url, status, time_limit):
    """The line for a failed osslsigncode call."""
    if timestamp_url and status is None:
        return f"the time-stamping service {timestamp_url} did not answer within {time_limit} s"
    if status is None:
        return f"osslsigncode did not end within {time_limit} s"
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


def sign(settings, unsigned, signed):
    """Signs `unsigned` into `signed` (removed again on every failure and
    interruption). A time-stamp request that fails or gets no answer within the
    time limit is made once more; nothing else is. Returns whether the
    signature is time-stamped."""
    passphrase = os.environ.get(PASSPHRASE_VARIABLE) or None
    key = settings["signing_key"]
    time_limit = int(settings.get("signing_time_limit") or DEFAULT_TIME_LIMIT)
    timestamp_url = settings.get("signing_timestamp_url") or ""
    if passphrase is None and key_is_encrypted(key):
        raise SigningFailure(f"the key {key} is encrypted: set its passphrase in the environment variable "
                             f"{PASSPHRASE_VARIABLE} of the build")
    tool = settings["signing_tool"]
    argv = [tool, "sign", "-certs", settings["signing_certificate"], "-key", key, "-h", "sha256", "-n", DESCRIPTION]
    if timestamp_url:
        argv += ["-ts", timestamp_url]
    environment = {name: value for name, value in _environment().items() if name != PASSPHRASE_VARIABLE}
    try:
        outputs = []
        for attempt in (1, 2):
            _remove(signed)
            status, output = _sign_once(argv + ["-in", unsigned, "-out", signed], passphrase, time_limit,
                                        environment)
            if passphrase:
                output = output.replace(passphrase, "(passphrase)")
            outputs.append(output if len(outputs) == 0 else f"(once more)\n{output}")
            if status == 0 and os.path.isfile(signed):
                break
            line = _classify(output, timestamp_url, status, time_limit)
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


def _sign_once(argv, passphrase, time_limit, environment):
    """One osslsigncode call; the passphrase, if any, waits for it in a pipe
    of its own, which each call reads once."""
    if passphrase is None:
        return run_tool(argv, time_limit, environment=environment)
    read_end, write_end = os.pipe()
    try:
        # Never blocks: a passphrase that does not fit the pipe is refused.
        os.set_blocking(write_end, False)
        data = passphrase.encode()
        try:
            written = os.write(write_end, data)
        except BlockingIOError:
            written = 0
        if written != len(data):
            raise SigningFailure(f"the passphrase in {PASSPHRASE_VARIABLE} is too long to hand to osslsigncode")
        os.close(write_end)
        write_end = None
        return run_tool([*argv, "-readpass", f"/dev/fd/{read_end}"], time_limit, environment=environment,
                        pass_fds=(read_end,))
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def main():
    if len(sys.argv) != 4 or sys.argv[1] != "--check":
        sys.exit(f"usage: {sys.argv[0]} --check CERTIFICATE KEY")
    certificate, key = sys.argv[2], sys.argv[3]
    try:
        facts = check(certificate, key, bool(os.environ.get(PASSPHRASE_VARIABLE)))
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
