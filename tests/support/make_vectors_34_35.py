#!/usr/bin/python3
"""Known-answer vectors for the 3.4 / 3.5 frame codecs and the UDP discovery datagrams.

Independent of the C++ sources: only hashlib, hmac, zlib, json, struct and
cryptography.hazmat are used.  Run with Debian's /usr/bin/python3; it writes
vectors_34_35.hpp and discovery_vectors.hpp next to this script:
    /usr/bin/python3 tests/support/make_vectors_34_35.py

Every constant is produced by evaluating the Python expression that is written,
verbatim, in the comment above it in the header; the header names this script and
the helpers the expressions use, which are defined here alone.  Every frame is then parsed,
verified and decrypted back (see the self-check at the end).
"""
import hashlib
import hmac
import json
import os
import struct
import zlib

import cryptography
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


# ---------------------------------------------------------------- helpers ----

def dumps(o):
    return json.dumps(o, separators=(",", ":")).encode()


def be32(n):
    return struct.pack(">I", n)


def iv(c):  # iv("a") == bytes.fromhex("a0a1a2a3a4a5a6a7a8a9aaab")
    return bytes.fromhex("".join(c + d for d in "0123456789ab"))


def aes_ecb(key, data):  # raw AES-128-ECB, len(data) % 16 == 0
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def pad(data):  # PKCS#7 to 16-byte blocks; an empty input stays empty
    if not data:
        return b""
    padder = padding.PKCS7(128).padder()
    return padder.update(data) + padder.finalize()


def pad_block(data):  # PKCS#7 to 16-byte blocks; an empty input becomes one block of padding
    padder = padding.PKCS7(128).padder()
    return padder.update(data) + padder.finalize()


def hmac256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def frame34(seq, cmd, key, plain, rc=None, padded=pad):  # rc=None: client frame
    clear_rc = b"" if rc is None else be32(rc)
    ct = aes_ecb(key, padded(plain))
    length = len(clear_rc) + len(ct) + 32 + 4
    body = bytes.fromhex("000055aa") + struct.pack(">III", seq, cmd, length) + clear_rc + ct
    return body + hmac256(key, body) + bytes.fromhex("0000aa55")


def frame35(seq, cmd, key, plain, iv12, rc=None):  # rc=None: client frame
    if rc is not None:
        plain = be32(rc) + plain
    header = b"\0\0" + struct.pack(">III", seq, cmd, 12 + len(plain) + 16)
    ct_and_tag = AESGCM(key).encrypt(iv12, plain, header)  # header is the AAD
    return bytes.fromhex("00006699") + header + iv12 + ct_and_tag + bytes.fromhex("00009966")


def frame55aa(seq, cmd, payload, rc=0):
    length = 4 + len(payload) + 8
    body = bytes.fromhex("000055aa") + struct.pack(">IIII", seq, cmd, length, rc) + payload
    return body + be32(zlib.crc32(body)) + bytes.fromhex("0000aa55")


def session_key_35(key, client_nonce, x):  # GCM ciphertext of x, tag dropped, no AAD
    return AESGCM(key).encrypt(client_nonce[:12], x, None)[:16]


# ------------------------------------------------------------- emission ----

HEX_PER_LINE = 88  # 4 + 1 + 88 + 1 + 1 = 95 columns


def hex_literal(data):
    h = data.hex()
    return [h[i:i + HEX_PER_LINE] for i in range(0, len(h), HEX_PER_LINE)] or [""]


def text_literal(data):  # C++ string pieces, each line broken after a comma
    text = data.decode("ascii")
    assert all(32 <= ord(ch) < 127 for ch in text), text
    pieces = [""]
    for i, part in enumerate(text.split(",")):
        esc = ("," if i else "") + part.replace("\\", "\\\\").replace('"', '\\"')
        if pieces[-1] and len(pieces[-1]) + len(esc) > HEX_PER_LINE:
            pieces[-1] += ","
            esc = esc[1:]
            pieces.append("")
        pieces[-1] += esc
    assert all(len(p) <= HEX_PER_LINE + 1 for p in pieces), pieces
    return pieces


class Header:
    def __init__(self, intro, namespace):
        self.namespace = namespace
        self.lines = ["#pragma once", "", *intro, "", "#include <string_view>", "",
                      f"namespace {namespace} {{"]

    def _constant(self, name, expr, pieces):
        self.lines += ["", "// " + expr]
        one = f'inline constexpr std::string_view {name} = "{pieces[0]}";'
        if len(pieces) == 1 and len(one) <= 100:
            self.lines.append(one)
        else:
            self.lines.append(f"inline constexpr std::string_view {name} =")
            self.lines += [f'    "{p}"' for p in pieces]
            self.lines[-1] += ";"

    def hex(self, name, expr):  # bytes constant, emitted as lowercase hex
        value = eval(expr, globals())
        globals()[name] = value
        self._constant(name, expr, hex_literal(value))

    def text(self, name, expr):  # text constant, emitted as the text itself
        value = eval(expr, globals())
        globals()[name] = value
        self._constant(name, expr, text_literal(value))

    def section(self, title):
        self.lines += ["", "// ---- " + title + " ----"]

    def write(self, path):
        self.lines += ["", f"}}  // namespace {self.namespace}", ""]
        for line in self.lines:
            assert len(line) <= 100, line
        with open(path, "w") as f:
            f.write("\n".join(self.lines))


def intro(*helpers, extra=()):
    deb = open("/etc/debian_version").read().strip().split(".")[0]
    out = [f"// Frames produced outside this project with /usr/bin/python3 (Debian {deb},"
           f" python3-cryptography {cryptography.__version__.split('.')[0]})",
           '// for the key "0123456789abcdef" and device id "abc123", by',
           "//   /usr/bin/python3 tests/support/make_vectors_34_35.py",
           "// which writes this file; its helpers named below are defined there:"]
    names = ""
    for h in helpers:
        name = h.__name__ + "()"
        if names and len("//   " + names + ", " + name) > 100:
            out.append("//   " + names + ",")
            names = ""
        names = name if not names else names + ", " + name
    out.append("//   " + names + ".")
    out += [("//   " + line).rstrip() for line in extra]
    out += ["// Each constant below names the expression that produced it;",
            "// bytes are lowercase hex, *_JSON / *_TEXT / DEVICE_ID are the text itself."]
    return out


# ------------------------------------------------------- 3.4 / 3.5 frames ----

def make_34_35(path):
    h = Header(intro(dumps, be32, iv, aes_ecb, pad, pad_block, hmac256, frame34, frame35,
                     session_key_35),
               "dustel::test::sealed")

    h.section("keys and nonces")
    h.text("KEY_TEXT", 'b"0123456789abcdef"')
    h.hex("KEY", 'b"0123456789abcdef"')
    h.hex("CLIENT_NONCE", 'bytes.fromhex("000102030405060708090a0b0c0d0e0f")')
    h.hex("DEVICE_NONCE", 'bytes.fromhex("f0e1d2c3b4a5968778695a4b3c2d1e0f")')
    h.hex("CLIENT_NONCE_HMAC", "hmac256(KEY, CLIENT_NONCE)")
    h.hex("DEVICE_NONCE_HMAC", "hmac256(KEY, DEVICE_NONCE)")
    h.hex("NONCE_XOR", "bytes(a ^ b for a, b in zip(CLIENT_NONCE, DEVICE_NONCE))")
    h.hex("SESSION_KEY_34", "aes_ecb(KEY, NONCE_XOR)")
    h.hex("SESSION_KEY_35", "session_key_35(KEY, CLIENT_NONCE, NONCE_XOR)")

    h.section("fixed GCM IVs, one per 3.5 frame")
    for c in "123456789abef":  # iv("c") and iv("d") are discovery_vectors.hpp's
        h.hex("IV_" + c.upper(), f'iv("{c}")')

    h.section("session-key negotiation, under the local key")
    h.hex("NEGOTIATE_START_34", "frame34(1, 3, KEY, CLIENT_NONCE)")
    h.hex("NEGOTIATE_RESPONSE_34", "frame34(1, 4, KEY, DEVICE_NONCE + CLIENT_NONCE_HMAC, rc=0)")
    h.hex("NEGOTIATE_FINISH_34", "frame34(2, 5, KEY, DEVICE_NONCE_HMAC)")
    h.hex("NEGOTIATE_START_35", "frame35(1, 3, KEY, CLIENT_NONCE, IV_1)")
    h.hex("NEGOTIATE_RESPONSE_35",
          "frame35(1, 4, KEY, DEVICE_NONCE + CLIENT_NONCE_HMAC, IV_2, rc=0)")
    h.hex("NEGOTIATE_FINISH_35", "frame35(2, 5, KEY, DEVICE_NONCE_HMAC, IV_3)")

    h.section("plaintexts")
    h.text("SET_JSON", 'dumps({"protocol":5,"t":1700000000,"data":{"dps":{"2":False}}})')
    h.hex("SET_PLAIN_34", 'b"3.4" + b"\\0" * 12 + SET_JSON')
    h.hex("SET_PLAIN_35", 'b"3.5" + b"\\0" * 12 + SET_JSON')
    h.text("QUERY_JSON", 'b"{}"')
    h.hex("REPORT_HEADER_TAIL", 'bytes.fromhex("0000c3a5000000010000000c")')
    h.text("REPORT_JSON",
           'dumps({"protocol":4,"t":1700000000,"data":{"dps":{"15":"Running","104":87}}})')
    h.hex("REPORT_PLAIN_34", 'b"3.4" + REPORT_HEADER_TAIL + REPORT_JSON')
    h.hex("REPORT_PLAIN_35", 'b"3.5" + REPORT_HEADER_TAIL + REPORT_JSON')
    h.text("STATUS_JSON", 'dumps({"dps":{"1":True,"5":"auto"}})')
    h.text("STATUS_WRAPPED_JSON",
           'dumps({"protocol":4,"t":1700000000,"data":{"dps":{"1":True,"5":"auto"}}})')

    h.section("3.4 frames under SESSION_KEY_34")
    h.hex("SET_34", "frame34(42, 13, SESSION_KEY_34, SET_PLAIN_34)")
    h.hex("QUERY_34", "frame34(43, 16, SESSION_KEY_34, QUERY_JSON)")
    h.hex("PING_34", 'frame34(0, 9, SESSION_KEY_34, b"")')
    h.hex("REPORT_34", "frame34(7, 8, SESSION_KEY_34, REPORT_PLAIN_34, rc=0)")
    h.hex("STATUS_34", "frame34(43, 16, SESSION_KEY_34, STATUS_JSON, rc=0)")
    h.hex("STATUS_WRAPPED_34", "frame34(44, 16, SESSION_KEY_34, STATUS_WRAPPED_JSON, rc=0)")
    h.hex("ACK_34", 'frame34(42, 13, SESSION_KEY_34, b"", rc=0)')
    h.hex("PONG_34", 'frame34(0, 9, SESSION_KEY_34, b"", rc=0)')
    h.hex("PING_34_PADDED", 'frame34(0, 9, SESSION_KEY_34, b"", padded=pad_block)')
    h.hex("ACK_34_PADDED", 'frame34(42, 13, SESSION_KEY_34, b"", rc=0, padded=pad_block)')
    h.hex("REFUSED_34", 'frame34(42, 13, SESSION_KEY_34, b"", rc=1, padded=pad_block)')
    h.hex("REPORT_34_AT_43605", "frame34(43605, 8, SESSION_KEY_34, REPORT_PLAIN_34, rc=0)")

    h.section("3.5 frames under SESSION_KEY_35")
    h.hex("SET_35", "frame35(42, 13, SESSION_KEY_35, SET_PLAIN_35, IV_4)")
    h.hex("QUERY_35", "frame35(43, 16, SESSION_KEY_35, QUERY_JSON, IV_5)")
    h.hex("PING_35", 'frame35(0, 9, SESSION_KEY_35, b"", IV_6)')
    h.hex("REPORT_35", "frame35(7, 8, SESSION_KEY_35, REPORT_PLAIN_35, IV_7, rc=0)")
    h.hex("STATUS_35", "frame35(43, 16, SESSION_KEY_35, STATUS_JSON, IV_8, rc=0)")
    h.hex("STATUS_WRAPPED_35", "frame35(44, 16, SESSION_KEY_35, STATUS_WRAPPED_JSON, IV_9, rc=0)")
    h.hex("ACK_35", 'frame35(42, 13, SESSION_KEY_35, b"", IV_A, rc=0)')
    h.hex("PONG_35", 'frame35(0, 9, SESSION_KEY_35, b"", IV_B, rc=0)')
    h.hex("REFUSED_35", 'frame35(42, 13, SESSION_KEY_35, b"", IV_E, rc=1)')
    h.hex("REPORT_35_AT_39270", "frame35(39270, 8, SESSION_KEY_35, REPORT_PLAIN_35, IV_F, rc=0)")

    h.write(path)


# ------------------------------------------------------------- discovery ----

ANNOUNCE_31_OBJ = {"ip": "127.0.0.1", "gwId": "abc123", "active": 2, "ability": 0, "mode": 0,
                   "encrypt": False, "productKey": "keyabc31", "version": "3.1"}
ANNOUNCE_33_OBJ = {"ip": "127.0.0.2", "gwId": "abc123", "active": 2, "ability": 0, "mode": 0,
                   "encrypt": True, "productKey": "keyabc33", "version": "3.3"}
ANNOUNCE_34_OBJ = {"ip": "127.0.0.3", "gwId": "abc123", "active": 2, "ablilty": 0, "mode": 0,
                   "encrypt": True, "productKey": "keyabc34", "version": "3.4"}  # sic "ablilty"
ANNOUNCE_35_OBJ = {"ip": "127.0.0.4", "gwId": "abc123", "active": 2, "ability": 0, "mode": 0,
                   "encrypt": True, "productKey": "keyabc35", "version": "3.5",
                   "token": True, "wf_cfg": True}


def make_discovery(path):
    h = Header(intro(dumps, be32, iv, aes_ecb, pad, frame35, frame55aa, extra=[
        "ANNOUNCE_3x_OBJ: the dicts whose compact JSON is ANNOUNCE_3x_JSON below;",
        "IV_C / IV_D: iv(\"c\") / iv(\"d\") (IV_1..IV_B are used in vectors_34_35.hpp)."]),
               "dustel::test::discovery")

    h.section("keys")
    h.text("DEVICE_ID", 'b"abc123"')
    h.hex("UDP_KEY", 'hashlib.md5(b"yGAdlopoPVldABfn").digest()')
    h.hex("IV_C", 'iv("c")')
    h.hex("IV_D", 'iv("d")')

    h.section("announcement / probe plaintexts")
    h.text("ANNOUNCE_31_JSON", "dumps(ANNOUNCE_31_OBJ)")
    h.text("ANNOUNCE_33_JSON", "dumps(ANNOUNCE_33_OBJ)")
    h.text("ANNOUNCE_34_JSON", "dumps(ANNOUNCE_34_OBJ)")
    h.text("ANNOUNCE_35_JSON", "dumps(ANNOUNCE_35_OBJ)")
    h.text("PROBE_JSON", 'dumps({"from":"app","ip":"127.0.0.1"})')

    h.section("datagrams")
    h.hex("ANNOUNCE_31", "frame55aa(0, 0x00, ANNOUNCE_31_JSON)")
    h.hex("ANNOUNCE_33", "frame55aa(0, 0x13, aes_ecb(UDP_KEY, pad(ANNOUNCE_33_JSON)))")
    h.hex("ANNOUNCE_34", "frame55aa(0, 0x23, aes_ecb(UDP_KEY, pad(ANNOUNCE_34_JSON)))")
    h.hex("ANNOUNCE_35", "frame35(0, 0x13, UDP_KEY, ANNOUNCE_35_JSON, IV_C, rc=0)")
    h.hex("PROBE", "frame35(0, 0x25, UDP_KEY, PROBE_JSON, IV_D)")

    h.write(path)


# ------------------------------------------------------------ self-check ----
# Parse every frame back with the same primitives, verify it and compare.

def aes_ecb_decrypt_unpad(key, ct):
    if not ct:
        return b""
    dec = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(dec.update(ct) + dec.finalize()) + unpadder.finalize()


def parse34(frame, key, device):
    assert frame[:4] == bytes.fromhex("000055aa") and frame[-4:] == bytes.fromhex("0000aa55")
    seq, cmd, length = struct.unpack(">III", frame[4:16])
    assert length == len(frame) - 16
    assert hmac.compare_digest(frame[-36:-4], hmac256(key, frame[:-36]))
    rc = struct.unpack(">I", frame[16:20])[0] if device else None
    ct = frame[20 if device else 16:-36]
    assert len(ct) % 16 == 0
    return seq, cmd, rc, aes_ecb_decrypt_unpad(key, ct)


def parse35(frame, key, device):
    assert frame[:4] == bytes.fromhex("00006699") and frame[-4:] == bytes.fromhex("00009966")
    assert frame[4:6] == b"\0\0"
    seq, cmd, length = struct.unpack(">III", frame[6:18])
    assert length == len(frame) - 22
    # Cipher/modes.GCM here (AESGCM was used to build): a second route through the library
    dec = Cipher(algorithms.AES(key), modes.GCM(frame[18:30], frame[-20:-4])).decryptor()
    dec.authenticate_additional_data(frame[4:18])
    plain = dec.update(frame[30:-20]) + dec.finalize()
    if device:
        return seq, cmd, struct.unpack(">I", plain[:4])[0], plain[4:]
    return seq, cmd, None, plain


def parse55aa(frame):
    assert frame[:4] == bytes.fromhex("000055aa") and frame[-4:] == bytes.fromhex("0000aa55")
    seq, cmd, length, rc = struct.unpack(">IIII", frame[4:20])
    assert length == len(frame) - 16
    assert struct.unpack(">I", frame[-8:-4])[0] == zlib.crc32(frame[:-8])
    return seq, cmd, rc, frame[20:-8]


def self_check():
    g = globals()
    # session keys, independently of the helpers
    x = bytes(a ^ b for a, b in zip(CLIENT_NONCE, DEVICE_NONCE))
    dec = Cipher(algorithms.AES(KEY), modes.ECB()).decryptor()
    assert dec.update(SESSION_KEY_34) + dec.finalize() == x
    enc = Cipher(algorithms.AES(KEY), modes.GCM(CLIENT_NONCE[:12])).encryptor()
    assert enc.update(x) + enc.finalize() == SESSION_KEY_35
    assert len(UDP_KEY) == 16 and KEY == b"0123456789abcdef"

    # name: (seq, cmd, rc or None, key, plaintext)
    sk4, sk5 = SESSION_KEY_34, SESSION_KEY_35
    table = {
        "NEGOTIATE_START": (1, 3, None, "KEY", CLIENT_NONCE),
        "NEGOTIATE_RESPONSE": (1, 4, 0, "KEY", DEVICE_NONCE + hmac256(KEY, CLIENT_NONCE)),
        "NEGOTIATE_FINISH": (2, 5, None, "KEY", hmac256(KEY, DEVICE_NONCE)),
        "SET": (42, 13, None, "SK", None),
        "QUERY": (43, 16, None, "SK", b"{}"),
        "PING": (0, 9, None, "SK", b""),
        "REPORT": (7, 8, 0, "SK", None),
        "STATUS": (43, 16, 0, "SK", b'{"dps":{"1":true,"5":"auto"}}'),
        "STATUS_WRAPPED": (44, 16, 0, "SK", b'{"protocol":4,"t":1700000000,'
                                            b'"data":{"dps":{"1":true,"5":"auto"}}}'),
        "ACK": (42, 13, 0, "SK", b""),
        "PONG": (0, 9, 0, "SK", b""),
        "REFUSED": (42, 13, 1, "SK", b""),
    }
    for v, parse, sk in (("34", parse34, sk4), ("35", parse35, sk5)):
        for name, (seq, cmd, rc, which, plain) in table.items():
            if plain is None:
                plain = g[f"{name}_PLAIN_{v}"]
            key = KEY if which == "KEY" else sk
            got = parse(g[f"{name}_{v}"], key, rc is not None)
            assert got == (seq, cmd, rc, plain), (name, v, got)
    assert SET_PLAIN_35 == b"3.5" + bytes(12) + (
        b'{"protocol":5,"t":1700000000,"data":{"dps":{"2":false}}}')
    assert REPORT_PLAIN_34[3:15].hex() == "0000c3a5000000010000000c"
    assert len(ACK_34) == 56 and len(PING_34) == 52 and len(ACK_35) == 54 and len(PING_35) == 50
    # 3.4 with an empty payload: one block of padding, and nothing but padding in it
    assert parse34(PING_34_PADDED, sk4, False) == (0, 9, None, b"") and len(PING_34_PADDED) == 68
    assert parse34(ACK_34_PADDED, sk4, True) == (42, 13, 0, b"") and len(ACK_34_PADDED) == 72
    dec = Cipher(algorithms.AES(sk4), modes.ECB()).decryptor()
    assert dec.update(PING_34_PADDED[16:32]) + dec.finalize() == bytes([16]) * 16
    # sequences whose bytes are the version's suffix
    assert REPORT_34_AT_43605[4:8] == bytes.fromhex("0000aa55")
    assert parse34(REPORT_34_AT_43605, sk4, True) == (43605, 8, 0, REPORT_PLAIN_34)
    assert REPORT_35_AT_39270[6:10] == bytes.fromhex("00009966")
    assert parse35(REPORT_35_AT_39270, sk5, True) == (39270, 8, 0, REPORT_PLAIN_35)

    # discovery
    assert parse55aa(ANNOUNCE_31) == (0, 0x00, 0, ANNOUNCE_31_JSON)
    for v, cmd in (("33", 0x13), ("34", 0x23)):
        seq, c, rc, payload = parse55aa(g["ANNOUNCE_" + v])
        assert (seq, c, rc) == (0, cmd, 0)
        assert json.loads(aes_ecb_decrypt_unpad(UDP_KEY, payload)) == g[f"ANNOUNCE_{v}_OBJ"]
    assert parse35(ANNOUNCE_35, UDP_KEY, True) == (0, 0x13, 0, ANNOUNCE_35_JSON)
    assert json.loads(ANNOUNCE_35_JSON) == ANNOUNCE_35_OBJ
    assert parse35(PROBE, UDP_KEY, False) == (0, 0x25, None, b'{"from":"app","ip":"127.0.0.1"}')
    assert b'"ablilty":0' in ANNOUNCE_34_JSON and b'"encrypt":false' in ANNOUNCE_31_JSON


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    make_34_35(os.path.join(here, "vectors_34_35.hpp"))
    make_discovery(os.path.join(here, "discovery_vectors.hpp"))
    self_check()
    print("wrote", os.path.join(here, "vectors_34_35.hpp"))
    print("wrote", os.path.join(here, "discovery_vectors.hpp"))
    print("self-check passed")
