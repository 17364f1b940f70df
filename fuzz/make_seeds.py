#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into fuzz/corpus/<target>/.

The seeds are the frames of the tests' vectors (tests/support/test_vectors.hpp, tests/support/sim_vectors.hpp),
their payloads, and inputs taken from the tests' tables. from_bytes checks a CRC over header and
payload whatever the version, so the 3.1 frames, which carry a CRC of the payload alone, are
given the CRC from_bytes accepts. Run from anywhere; the output is the same every time.
"""
import json
import pathlib
import re
import struct
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"


def vectors(header):
    """Every hexadecimal string_view constant of a test header, by name."""
    text = (ROOT / "tests" / header).read_text()
    found = {}
    for name, body in re.findall(r"string_view (\w+)\s*=\s*((?:\s*\"[0-9a-f]*\")+);", text):
        found[name] = bytes.fromhex("".join(re.findall(r"\"([0-9a-f]*)\"", body)))
    return found


def frame(seq, cmd, payload, retcode=None, crc_header=True):
    body = (struct.pack(">I", retcode) if retcode is not None else b"") + payload
    header = struct.pack(">IIII", 0x55AA, seq, cmd, len(body) + 8)
    crc = zlib.crc32(header + body if crc_header else payload) & 0xFFFFFFFF
    return header + body + struct.pack(">II", crc, 0xAA55)


def payload_of(data):
    """Command and payload of a frame, as from_bytes finds them."""
    _, _, cmd, length = struct.unpack(">IIII", data[:16])
    start = 16 if struct.unpack(">I", data[16:20])[0] >= 256 else 20
    return cmd, data[start:8 + length]


def with_header_crc(data):
    length = struct.unpack(">I", data[12:16])[0]
    crc = zlib.crc32(data[:8 + length]) & 0xFFFFFFFF
    return data[:8 + length] + struct.pack(">I", crc) + data[12 + length:]


def write(target, seeds):
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.iterdir():
        old.unlink()
    for name, data in seeds.items():
        (directory / name).write_bytes(data if isinstance(data, bytes) else data.encode())


frames = {**vectors("test_vectors.hpp"), **vectors("sim_vectors.hpp")}
frames = {name.lower(): data for name, data in frames.items() if data.startswith(b"\0\0\x55\xaa")}
frames_3_1 = {name: data for name, data in frames.items() if name.endswith("3_1")}
frames_3_3 = {name: data for name, data in frames.items() if name not in frames_3_1}

plain_json = {
    "initial": '{"devId":"abc123","dps":{"1":true,"2":false,"3":"forward","5":"auto",'
               '"15":"Charging","101":false,"102":"Standard","103":false,"104":100,'
               '"106":"no_error"}}',
    "running": '{"devId":"abc123","dps":{"2":true,"5":"auto","15":"Running"}}',
    "set": '{"devId":"abc123","uid":"","t":1700000000,"dps":{"2":false}}',
    "nested": '{"z":1,"a":{"y":[1,2.5,"x",null,true],"b":{}},"m":[]}',
    "numbers": "[1,-0,2.5,1e400,-1e400,1e-400,18446744073709551615,-9223372036854775808,"
               "123456789012345678901234567890,NaN,Infinity,-Infinity]",
    "floats": "[1.0,0.5,1e16,1E-5,-0.0,100,0.1,1e15,5e-324,1.7976931348623157e308]",
    "escapes": r'"\"\\\/\b\f\n\r\t\u0000\u001f\u007f"',
    "unicode": r'{"clé":"\u00e9\u4e2d\ud83d\ude00","zw":"\u200b\u2028\ue000"}',
    "duplicates": '{"b":1,"a":2,"b":3}',
    "quotes": '{"it\'s":"say \\"hi\\"","tab\\there":"it\'s"}',
    "text": '"Running"',
    "deep": "[" * 512 + "]" * 512,
    "raw_utf8": '["café ü","中文","😀","\u00a0\u3000"]',
}

# fuzz_from_bytes_33: the 3.3 frames, plain payloads, and the framing edge cases.
seeds = dict(frames_3_3)
seeds["ack_with_trailing_bytes"] = frames["ack_3_3"] + b"\0\0\x55\xaa"
seeds["short_header"] = frames["ack_3_3"][:15]
seeds["no_return_code"] = frames["ack_3_3"][:18]
seeds["cut_in_payload"] = frames["set_3_3"][:40]
seeds["length_zero"] = struct.pack(">IIII", 0x55AA, 1, 8, 0) + b"\0\0\0\0"
seeds["payload_3_3_text"] = frame(5, 8, b"3.3" + b"\0" * 12, retcode=None)
for name in ("initial", "numbers", "unicode", "deep", "text"):
    seeds["plain_" + name] = frame(9, 10, plain_json[name].encode(), retcode=0)
seeds["undecodable_utf8"] = frame(9, 10, b'{"a":"\xc3\x28"}', retcode=0)
write("fuzz_from_bytes_33", seeds)

# fuzz_from_bytes_31: signed Base64 payloads.
seeds = {name: with_header_crc(data) for name, data in frames_3_1.items()}
seeds["ping"] = with_header_crc(frames["ping_no_device"])
seeds["ack"] = frames["ack_42"]
for name in ("running", "set", "numbers"):
    seeds["plain_" + name] = frame(3, 8, plain_json[name].encode(), retcode=0)
write("fuzz_from_bytes_31", seeds)

# fuzz_decrypt: command byte, then a payload as found in a frame.
seeds = {}
for name, data in frames.items():
    cmd, payload = payload_of(data)
    if payload:
        seeds[name] = bytes([cmd & 0xFF]) + payload
seeds["plain_json_7"] = b"\x07" + plain_json["set"].encode()
seeds["prefix_only_8"] = b"\x08" + b"3.3" + b"\x01" * 12
write("fuzz_decrypt", seeds)

# fuzz_base64: the Base64 bodies of the 3.1 payloads and the decoder's table.
seeds = {}
for name, data in frames_3_1.items():
    _, payload = payload_of(data)
    if payload.startswith(b"3.1"):
        seeds[name] = payload[19:]
for i, text in enumerate(["QUJD", "QUI=", "QQ==", "Q U\nJ D", "*QUJD*", "QUI=QUJD", "Q=Q==",
                          "====", "QU=J=", "AB=C=", "QUJDRA=\x80=", "QUJ", "Q", "QUJDR", "//4="]):
    seeds[f"table_{i:02d}"] = text
write("fuzz_base64", seeds)

# fuzz_config: files from the credentials reader's tests.
write("fuzz_config", {
    "plain": "# vacuum\ndevice_id=abc\nip=10.0.0.2\nlocal_code=0123456789abcdef\n",
    "spaces": "  device_id =  abc  \n\tip\t=\t10.0.0.2\nlocal_code= k \n",
    "equals_in_value": "device_id=a\nip=b\nlocal_code = ab=cd== \n",
    "quotes_and_hash": "device_id=\"abc\"\nip='10.0.0.2' # office\nlocal_code=#k\n",
    "comments": "   # local_code=commented\nnot a pair\ndevice_id=a\nip=b\nlocal_code=c\n\n\n",
    "empty_values": "device_id=\nip =   \nlocal_code=\n",
    "mixed_endings": "device_id=a\r\n\rip=b\n\r\nlocal_code=c",
    "replaced": "device_id=a\nip=b\nlocal_code=c\ndevice_id=z\nip=\n",
    "unknown_keys": "DEVICE_ID=x\nDevice_Id=y\ndevice_id=a\nname=kitchen\nip=b\n=orphan\n"
                    "local_code=c\n",
    "unicode_whitespace": "\u3000device_id\u00a0=\u2003a\u200b\x1c\x85\n\u200aip\u2028=\u202fb\x0c\n"
                          "\x1flocal_code\x0b=\u1680c\u205f\n",
    "missing_local_code": "device_id=a\nip=b\n",
    "not_utf8": b"device_id=caf\xe9\nip=b\nlocal_code=c\n",
    "optional_keys": "device_id=a\nip=b\nlocal_code=c\nversion = 3.4\nport=6669\n"
                     "control_socket = /run/dustel.sock\n",
})

# fuzz_arguments: argv[0], then the arguments, separated by NUL bytes.
argument_lists = [
    [],
    ["--config", "c.conf", "--device_id", "D", "--ip", "10.0.0.2", "--local_code", "K",
     "--time", "5", "--pause", "--home", "--debug", "--verbose", "--quiet"],
    ["-c", "c.conf", "-t", "7", "-p", "-b", "-d", "-v", "-q"],
    ["--con", "c", "--dev", "D", "--i", "I", "--l", "K", "--ti", "3", "--pa", "--ho", "--deb"],
    ["--config=c", "--device_id=D", "--ip=I", "--local_code=K", "--time=9"],
    ["--tim=5", "--dev=a=b", "--loc="],
    ["-cfile", "-t5", "-pb", "-dt5", "-pc", "CONF"],
    ["--time", "-5", "--ip", "-.5", "--device_id", "-x y"],
    ["-t", " 1_000 "],
    ["-t", "\u0661\u0662"],
    ["-x", "a b", "-", "-5", "pos", "--foo=bar"],
    ["-p", "--", "-b", "--", "x"],
    ["--d"],
    ["--de=x y"],
    ["--=x"],
    ["-pb=1", "-p-b", "-hx"],
    ["-h"],
    ["--local_code", "KEY", "--loc=K2", "--local=K3"],
    ["-q", "-v", "--ip="],
    ["-t", "153722867280912931"],
]
seeds = {}
for i, args in enumerate(argument_lists):
    seeds[f"args_{i:02d}"] = "\0".join(["dustel"] + args)
seeds["long_program_name"] = "/usr/local/bin/" + "a-program-name-so-long-that-it-stands-on-a-line-of-" \
                             "its-own\0-x"
write("fuzz_arguments", seeds)

# fuzz_json_literal: payload texts and the reader's and writer's tables.
seeds = dict(plain_json)
for i, text in enumerate(["", "{", '{"a"}', "[1,]", "01", "1.", ".5", '"\\x"', '"a\tb"', "tru",
                          "-", '{"a":1,}', '"\\u12g4"', '"\\ud800"', '"\\udc00\\u0041"',
                          "[" * 513 + "]" * 513]):
    seeds[f"rejected_{i:02d}"] = text
write("fuzz_json_literal", seeds)
