#!/usr/bin/python3
"""Known-answer vectors for the 3.1 / 3.3 frame codecs and the simulated vacuum's exchanges.

Independent of the C++ sources: only base64, hashlib, json, struct, zlib and
cryptography.hazmat are used.  Run with Debian's /usr/bin/python3; it writes
test_vectors.hpp and sim_vectors.hpp next to this script:
    /usr/bin/python3 tests/support/make_vectors_31_33.py

Every constant is produced by evaluating the Python expression that is written,
verbatim, in the comment above it in the header; the header names this script, the
helpers the expressions use, which are defined here alone, and the inputs it defines
for them.  Every frame is then parsed, checked and decrypted back (see the self-check at
the end).
"""
import base64
import hashlib
import json
import os
import struct
import zlib

import cryptography
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY_BYTES = b"0123456789abcdef"


# ---------------------------------------------------------------- helpers ----

def dumps(o):
    return json.dumps(o, separators=(",", ":")).encode()


def aes(data):  # PKCS#7 padding, AES-128-ECB under the local key; empty data stays empty
    if not data:
        return b""
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(KEY_BYTES), modes.ECB()).encryptor()
    return enc.update(padded) + enc.finalize()


def frame(seq, cmd, payload, crc_header=True, retcode=None):  # retcode=None: client frame
    body = (struct.pack(">I", retcode) if retcode is not None else b"") + payload
    header = struct.pack(">IIII", 0x55AA, seq, cmd, len(body) + 8)
    crc = zlib.crc32(header + body if crc_header else payload)
    return header + body + struct.pack(">II", crc, 0xAA55)


def payload31(plain):  # "3.1", 16 hex digits of an MD5 signature, base64 of aes(plain)
    body = base64.b64encode(aes(plain))
    sig = hashlib.md5(b"data=" + body + b"||lpv=3.1||" + KEY_BYTES).hexdigest()[8:24]
    return b"3.1" + sig.encode() + body


# ------------------------------------------------------------- emission ----

COLUMNS = 100
HEX_PER_LINE = COLUMNS - 6  # 4 + 1 + 94 + 1 = 100 columns


def split_even(text):  # the last line also holds the ";", so it takes one character less
    pieces = [text[i:i + HEX_PER_LINE] for i in range(0, len(text), HEX_PER_LINE)] or [""]
    if len(pieces) > 1 and len(pieces[-1]) == HEX_PER_LINE:
        pieces[-1:] = [pieces[-1][:-1], pieces[-1][-1:]]
    return pieces


def split_after_commas(text, room):  # greedy pieces, each ending after a comma, <= room long
    pieces = [""]
    for part in text.split(","):
        part = part if pieces == [""] else "," + part
        if pieces[-1] and len(pieces[-1]) + len(part) > room:
            pieces[-1] += ","
            part = part[1:]
            pieces.append("")
        pieces[-1] += part
    return pieces


class Header:
    def __init__(self, namespace, includes, helpers, kinds, code=()):
        self.namespace = namespace
        self.includes = includes
        self.helpers = helpers
        self.kinds = kinds  # the sentence on how the constants are written
        self.code = list(code)  # C++ lines placed before the constants
        self.inputs = []  # Python-only values the expressions use, as written
        self.body = []

    def given(self, name, source):  # a Python-only input, listed at the top of the header
        globals()[name] = eval(source, globals())
        lines = source.split("\n")
        self.inputs.append(f"{name} = {lines[0]}")
        self.inputs += [" " * (len(name) + 3) + line for line in lines[1:]]

    def _evaluate(self, name, expr, note):
        value = eval(expr, globals())
        globals()[name] = value
        self.body.append("")
        if note:
            self.body.append("// " + note)
        self.body.append("// " + expr)
        return value

    def _string(self, name, pieces):
        one = f'inline constexpr std::string_view {name} = {pieces[0]};'
        if len(pieces) == 1 and len(one) <= COLUMNS:
            self.body.append(one)
        else:
            self.body.append(f"inline constexpr std::string_view {name} =")
            self.body += ["    " + p for p in pieces]
            self.body[-1] += ";"

    def hex(self, name, expr, note=None):  # bytes constant, emitted as lowercase hex
        value = self._evaluate(name, expr, note)
        self._string(name, [f'"{p}"' for p in split_even(value.hex())])

    def text(self, name, expr, note=None):  # text constant, emitted as the text itself
        text = self._evaluate(name, expr, note).decode("ascii")
        assert all(32 <= ord(ch) < 127 and ch not in '"\\' for ch in text), text
        self._string(name, [f'"{p}"' for p in split_even(text)])

    def raw(self, name, expr, note=None):  # text constant, emitted as a raw string
        text = self._evaluate(name, expr, note).decode("ascii")
        assert ")\"" not in text
        self._string(name, [f'R"({p})"' for p in split_after_commas(text, COLUMNS - 9)])

    def json(self, name, expr, note=None):  # JSON text, emitted parsed into a tuya::Json
        text = self._evaluate(name, expr, note).decode("ascii")
        json.loads(text)
        call = f'tuya::Json::parse(R"({text})");'
        if len(f"inline const tuya::Json {name} = {call}") <= COLUMNS:
            self.body.append(f"inline const tuya::Json {name} = {call}")
        elif len("    " + call) <= COLUMNS:
            self.body += [f"inline const tuya::Json {name} =", "    " + call]
        else:
            self.body.append(f"inline const tuya::Json {name} = tuya::Json::parse(")
            self.body += [f'    R"({p})"' for p in split_after_commas(text, COLUMNS - 11)]
            self.body[-1] += ");"

    def section(self, title):
        self.body += ["", "// ---- " + title + " ----"]

    def _intro(self, also):
        deb = open("/etc/debian_version").read().strip().split(".")[0]
        major = cryptography.__version__.split(".")[0]
        out = [f"// Frames produced outside this project with /usr/bin/python3 (Debian {deb},"
               f" python3-cryptography {major})",
               '// for the key "0123456789abcdef" and device id "abc123", by',
               "//   /usr/bin/python3 tests/support/make_vectors_31_33.py",
               f"// which writes this file and {also}; its helpers named below are"
               " defined there:"]
        names = ""
        for h in self.helpers:
            name = h.__name__ + "()"
            if names and len("//   " + names + ", " + name) > COLUMNS:
                out.append("//   " + names + ",")
                names = ""
            names = name if not names else names + ", " + name
        out.append("//   " + names + ".")
        if self.inputs:
            out.append("// The expressions' inputs, defined there as:")
            out += ["//   " + line for line in self.inputs]
        out += ["// Each constant below names the expression that produced it;",
                "// " + self.kinds]
        return out

    def write(self, path, also):
        lines = ["#pragma once", "", *self._intro(also), ""]
        lines += [f"#include {i}" for i in self.includes if i.startswith("<")]
        if any(i.startswith('"') for i in self.includes):
            lines += [""] + [f"#include {i}" for i in self.includes if i.startswith('"')]
        lines += ["", f"namespace {self.namespace} {{"]
        if self.code:
            lines += [""] + self.code
        lines += self.body + ["", f"}}  // namespace {self.namespace}", ""]
        for line in lines:
            assert len(line) <= COLUMNS, line
        with open(path, "w") as f:
            f.write("\n".join(lines))


# ------------------------------------------------------- 3.1 / 3.3 frames ----

UNHEX = [
    "inline std::string unhex(std::string_view hex) {",
    "    std::string out;",
    "    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)",
    "        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));",
    "    return out;",
    "}",
]


def make_test_vectors(path):
    h = Header("dustel::test", ["<string>", "<string_view>"], [dumps, aes, frame, payload31],
               "bytes are lowercase hex; KEY, DEVICE_ID, SET_PLAIN and PAYLOAD_3_1 are the "
               "text itself.", code=UNHEX)
    h.given("REPORT", 'dumps({"devId": "abc123", "dps": {"15": "Running", "104": 87}})')

    h.text("KEY", 'b"0123456789abcdef"')
    h.text("DEVICE_ID", 'b"abc123"')
    h.hex("PING_3_3", 'frame(0, 9, b"")')
    h.hex("PING_NO_DEVICE", 'frame(0, 9, b"", crc_header=False)')
    h.raw("SET_PLAIN",
          'dumps({"devId": "abc123", "uid": "", "t": 1700000000, "dps": {"2": False}})')
    h.hex("SET_3_3", 'frame(42, 7, b"3.3" + b"\\0" * 12 + aes(SET_PLAIN))')
    h.hex("REPORT_3_3", 'frame(7, 8, b"3.3" + b"\\x01" * 12 + aes(REPORT), retcode=0)')
    h.hex("STATUS_3_3",
          'frame(1234, 10, aes(dumps({"devId": "abc123", "dps": {"1": True, "5": "auto"}})), '
          'retcode=0)')
    h.hex("UPDATE_DPS_3_3",
          'frame(77, 18, aes(dumps({"dpId": [1, 2, 3, 5, 15, 101, 102, 103, 104, 106]})))',
          note="A data-point refresh (command 18), encrypted without the version prefix as the "
               "status query.")
    h.hex("ACK_3_3", 'frame(42, 7, b"", retcode=0)')
    h.hex("REFUSED_3_3", 'frame(42, 7, b"", retcode=1)', note="The command refused.")
    h.hex("REPORT_3_3_AT_43605", 'frame(43605, 8, b"3.3" + b"\\x01" * 12 + aes(REPORT), retcode=0)',
          note="REPORT_3_3 at sequence 43605, whose bytes are the suffix's.")
    h.text("PAYLOAD_3_1", "payload31(SET_PLAIN)")
    h.hex("SET_3_1", "frame(42, 7, PAYLOAD_3_1, crc_header=False)")

    h.write(path, "sim_vectors.hpp")


def make_sim_vectors(path):
    h = Header("dustel::test", ["<string_view>", '"tuya/codec/json.hpp"'],
               [dumps, aes, frame, payload31],
               "bytes are lowercase hex; INITIAL and RUNNING are the text parsed.")
    h.given("INITIAL_DPS",
            '{"1": True, "2": False, "3": "forward", "5": "auto", "15": "Charging",\n'
            ' "101": False, "102": "Standard", "103": False, "104": 100,\n'
            ' "106": "no_error"}')
    h.given("SET_AUTO",
            'dumps({"devId": "abc123", "uid": "", "t": 1700000000, "dps": {"5": "auto"}})')
    h.given("RUNNING",
            'dumps({"devId": "abc123", "dps": {"2": True, "5": "auto", "15": "Running"}})')

    h.hex("STATUS_REPLY_3_3",
          'frame(1234, 10, aes(dumps({"devId": "abc123", "dps": INITIAL_DPS})), retcode=0)')
    h.hex("STATUS_REPLY_3_1",
          'frame(1234, 10, dumps({"devId": "abc123", "dps": INITIAL_DPS}), retcode=0)')
    h.hex("PONG_77", 'frame(77, 9, b"", retcode=0)')
    h.hex("ACK_42", 'frame(42, 7, b"", retcode=0)')
    h.hex("REPORT_RUNNING_3_3", 'frame(0, 8, b"3.3" + b"\\0" * 12 + aes(RUNNING), retcode=0)')
    h.hex("REPORT_RUNNING_3_1", "frame(0, 8, payload31(RUNNING), retcode=0)")
    h.hex("REPORT_RUNNING_PLAIN", "frame(0, 8, RUNNING, retcode=0)")
    h.hex("QUERY_3_3", 'frame(1234, 10, aes(dumps({"gwId": "abc123", "devId": "abc123"})))')
    h.hex("QUERY_3_1",
          'frame(1234, 10, dumps({"gwId": "abc123", "devId": "abc123"}), crc_header=False)')
    h.hex("SET_AUTO_3_1", "frame(42, 7, payload31(SET_AUTO), crc_header=False)")
    h.json("INITIAL", 'dumps({"devId": "abc123", "dps": INITIAL_DPS})')
    h.json("RUNNING", "RUNNING")
    h.hex("SET_AUTO_3_3", 'frame(42, 7, b"3.3" + b"\\0" * 12 + aes(SET_AUTO))')
    h.hex("PING_77", 'frame(77, 9, b"")')
    h.hex("UNDECODABLE_QUERY", 'frame(1, 10, b"\\xff" * 17)',
          note="A client's status query that neither decrypts nor is UTF-8.")
    h.hex("UNDECODABLE_REPLY", 'frame(1234, 10, b"\\xff" * 17, retcode=0)')

    h.write(path, "test_vectors.hpp")


# ------------------------------------------------------------ self-check ----
# Parse every frame back with struct, zlib and the decryptor, check it and compare.

def parse(f, device, crc_header=True):  # -> seq, cmd, retcode or None, payload
    assert f[:4] == bytes.fromhex("000055aa") and f[-4:] == bytes.fromhex("0000aa55")
    seq, cmd, length = struct.unpack(">III", f[4:16])
    assert length == len(f) - 16
    body = f[16:-8]
    retcode = struct.unpack(">I", body[:4])[0] if device else None
    payload = body[4:] if device else body
    assert struct.unpack(">I", f[-8:-4])[0] == zlib.crc32(f[:-8] if crc_header else payload)
    return seq, cmd, retcode, payload


def decrypt(ct):
    if not ct:
        return b""
    assert len(ct) % 16 == 0
    dec = Cipher(algorithms.AES(b"0123456789abcdef"), modes.ECB()).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(dec.update(ct) + dec.finalize()) + unpadder.finalize()


def open33(payload, fill):  # version prefix, 12 fill bytes, then ciphertext
    assert payload[:15] == b"3.3" + fill * 12
    return json.loads(decrypt(payload[15:]))


def open31(payload):  # version, signature, base64 of the ciphertext
    assert payload[:3] == b"3.1"
    body = payload[19:]
    digest = hashlib.md5(b"data=" + body + b"||lpv=3.1||0123456789abcdef").hexdigest()
    assert payload[3:19].decode() == digest[8:24]
    return json.loads(decrypt(base64.b64decode(body, validate=True)))


def self_check():
    assert KEY == b"0123456789abcdef" and DEVICE_ID == b"abc123"
    set2 = {"devId": "abc123", "uid": "", "t": 1700000000, "dps": {"2": False}}
    report = {"devId": "abc123", "dps": {"15": "Running", "104": 87}}
    status = {"devId": "abc123", "dps": {"1": True, "5": "auto", "2": False, "3": "forward",
                                         "15": "Charging", "101": False, "102": "Standard",
                                         "103": False, "104": 100, "106": "no_error"}}
    running = {"devId": "abc123", "dps": {"2": True, "5": "auto", "15": "Running"}}
    set_auto = {"devId": "abc123", "uid": "", "t": 1700000000, "dps": {"5": "auto"}}
    query = {"gwId": "abc123", "devId": "abc123"}

    # test_vectors.hpp
    assert parse(PING_3_3, False) == (0, 9, None, b"")
    assert parse(PING_NO_DEVICE, False, crc_header=False) == (0, 9, None, b"")
    assert PING_NO_DEVICE[-8:-4] == bytes(4) and PING_3_3 != PING_NO_DEVICE
    assert json.loads(SET_PLAIN) == set2
    seq, cmd, rc, payload = parse(SET_3_3, False)
    assert (seq, cmd, rc) == (42, 7, None) and open33(payload, b"\0") == set2
    for f, seq in ((REPORT_3_3, 7), (REPORT_3_3_AT_43605, 43605)):
        s, cmd, rc, payload = parse(f, True)
        assert (s, cmd, rc) == (seq, 8, 0) and open33(payload, b"\x01") == report
    assert REPORT_3_3_AT_43605[4:8] == bytes.fromhex("0000aa55")
    seq, cmd, rc, payload = parse(STATUS_3_3, True)
    assert (seq, cmd, rc) == (1234, 10, 0)
    assert json.loads(decrypt(payload)) == {"devId": "abc123", "dps": {"1": True, "5": "auto"}}
    seq, cmd, rc, payload = parse(UPDATE_DPS_3_3, False)
    assert (seq, cmd, rc) == (77, 18, None)
    assert json.loads(decrypt(payload)) == {"dpId": [1, 2, 3, 5, 15, 101, 102, 103, 104, 106]}
    assert parse(ACK_3_3, True) == (42, 7, 0, b"")
    assert parse(REFUSED_3_3, True) == (42, 7, 1, b"")
    assert open31(PAYLOAD_3_1) == set2
    assert parse(SET_3_1, False, crc_header=False) == (42, 7, None, PAYLOAD_3_1)

    # sim_vectors.hpp
    seq, cmd, rc, payload = parse(STATUS_REPLY_3_3, True)
    assert (seq, cmd, rc) == (1234, 10, 0) and json.loads(decrypt(payload)) == status
    seq, cmd, rc, payload = parse(STATUS_REPLY_3_1, True)
    assert (seq, cmd, rc) == (1234, 10, 0) and json.loads(payload) == status
    assert json.loads(INITIAL) == status and payload == INITIAL
    assert parse(PONG_77, True) == (77, 9, 0, b"")
    assert parse(ACK_42, True) == (42, 7, 0, b"") and ACK_42 == ACK_3_3
    seq, cmd, rc, payload = parse(REPORT_RUNNING_3_3, True)
    assert (seq, cmd, rc) == (0, 8, 0) and open33(payload, b"\0") == running
    seq, cmd, rc, payload = parse(REPORT_RUNNING_3_1, True)
    assert (seq, cmd, rc) == (0, 8, 0) and open31(payload) == running
    seq, cmd, rc, payload = parse(REPORT_RUNNING_PLAIN, True)
    assert (seq, cmd, rc) == (0, 8, 0) and json.loads(payload) == running
    assert payload == RUNNING
    seq, cmd, rc, payload = parse(QUERY_3_3, False)
    assert (seq, cmd, rc) == (1234, 10, None) and json.loads(decrypt(payload)) == query
    seq, cmd, rc, payload = parse(QUERY_3_1, False, crc_header=False)
    assert (seq, cmd, rc) == (1234, 10, None) and json.loads(payload) == query
    seq, cmd, rc, payload = parse(SET_AUTO_3_1, False, crc_header=False)
    assert (seq, cmd, rc) == (42, 7, None) and open31(payload) == set_auto
    seq, cmd, rc, payload = parse(SET_AUTO_3_3, False)
    assert (seq, cmd, rc) == (42, 7, None) and open33(payload, b"\0") == set_auto
    assert parse(PING_77, False) == (77, 9, None, b"")
    for f, device, seq in ((UNDECODABLE_QUERY, False, 1), (UNDECODABLE_REPLY, True, 1234)):
        s, cmd, rc, payload = parse(f, device)
        assert (s, cmd, rc) == (seq, 10, 0 if device else None) and payload == b"\xff" * 17
        assert len(payload) % 16 != 0  # no whole cipher block
        try:
            payload.decode()
            assert False, "UTF-8"
        except UnicodeDecodeError:
            pass


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    make_test_vectors(os.path.join(here, "test_vectors.hpp"))
    make_sim_vectors(os.path.join(here, "sim_vectors.hpp"))
    self_check()
    print("wrote", os.path.join(here, "test_vectors.hpp"))
    print("wrote", os.path.join(here, "sim_vectors.hpp"))
    print("self-check passed")
