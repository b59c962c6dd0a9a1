"""The outcome judgement's decoding and phrase search against Python's own
UTF-8 decoder (which substitutes maximal subparts as well) and Python's full
lower-case mapping, over many random byte strings."""
import os
import pathlib
import random
import struct
import subprocess
import tempfile
import unittest

import harness as h

DECODER = os.environ.get("VANTREL_DECODE_LOSSY", "")
PHRASE = "file downloaded successfully"

# Bytes that make UTF-8 interesting: leads of every length, the edges of the
# continuation ranges, surrogates, overlongs, bytes never valid, and pieces of
# the phrase with characters whose lower case is ASCII.
PIECES = [b"\x00", b"A", b"z", b"\n", b"\r", b"\xc2", b"\xdf", b"\xe0", b"\xed", b"\xef", b"\xf0", b"\xf4", b"\xf5",
          b"\xff", b"\x80", b"\x8f", b"\x90", b"\x9f", b"\xa0", b"\xbf", b"\xc0", b"\xc1", b"\xc3\xa9", b"\xe2\x82\xac",
          b"\xf0\x9f\x98\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"FILE", b"file ", b"downloaded",
          b" successfully", b"DOWNLOADED SUCCESSFULLY", b"\xc4\xb0", b"\xe2\x84\xaa", b"\xcc\x87", b"fi", b"le"]


VALID_PIECES = [b"A", b"z", b" ", b"\n", b"\xc3\xa9", b"\xdf\xbf", b"\xe2\x82\xac", b"\xef\xbf\xbf", b"\xed\x9f\xbf",
                b"\xf0\x9f\x98\x80", b"\xf4\x8f\xbf\xbf", b"downloaded "]


def random_record(rng):
    if rng.random() < 0.3:
        # Long well-formed text with one fault anywhere in it (the decoder
        # checks such runs many bytes at a time), or none.
        text = bytearray(b"".join(rng.choice(VALID_PIECES) for _ in range(rng.randrange(0, 120))))
        if text and rng.random() < 0.8:
            at = rng.randrange(len(text))
            if rng.random() < 0.5:
                text[at] = rng.randrange(256)
            else:
                text[at:at] = rng.choice(PIECES)
        return bytes(text)
    if rng.random() < 0.3:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
    return b"".join(rng.choice(PIECES) for _ in range(rng.randrange(0, 16)))


class AgainstPython(unittest.TestCase):
    def test_random_byte_strings(self):
        if not pathlib.Path(DECODER).is_file():
            self.skipTest(f"no decoder program at {DECODER!r}")
        rng = random.Random(20261220)
        records = [random_record(rng) for _ in range(20000)]
        records += [b"file downloaded successfully", b"File downloaded successfull", b""]
        with tempfile.TemporaryDirectory(prefix="vantrel-decode-") as tmp:
            source, result = pathlib.Path(tmp, "in"), pathlib.Path(tmp, "out")
            source.write_bytes(b"".join(struct.pack("<I", len(r)) + r for r in records))
            subprocess.run(h.command(DECODER, [str(source), str(result)]), check=True, env=h.base_environment(),
                           timeout=300)
            output = result.read_bytes()
        at = 0
        for record in records:
            (length,) = struct.unpack_from("<I", output, at)
            at += 4
            decoded, success = output[at:at + length], output[at + length]
            at += length + 1
            text = record.decode("utf-8", "replace")
            self.assertEqual(decoded, text.encode("utf-8"), record)
            self.assertEqual(success == 1, PHRASE in text.lower(), record)
        self.assertEqual(at, len(output))


if __name__ == "__main__":
    unittest.main()
