#!/usr/bin/env python3
"""Writes and reads encrypted blobs independently of the agent's code, from the format's
description alone, so that tests can check both directions.

  blobcheck.py encrypt <data key hex> <associated data> <plaintext file> <blob file>
  blobcheck.py decrypt <data key hex> <associated data> <blob file> <plaintext file>
"""
import base64
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

TYPE_URL = b"type.googleapis.com/google.crypto.tink.AesGcmHkdfStreamingKey"
SEGMENT = 1 << 20
TAG = 16


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, wire, payload):
    key = varint(num << 3 | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def parse(buf):
    """Fields of one protobuf message: {number: [values]}."""
    fields, i = {}, 0
    while i < len(buf):
        key, i = read_varint(buf, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            v, i = read_varint(buf, i)
        elif wire == 2:
            n, i = read_varint(buf, i)
            v, i = buf[i:i + n], i + n
        else:
            raise ValueError("unexpected wire type %d" % wire)
        fields.setdefault(num, []).append(v)
    return fields


def read_varint(buf, i):
    v = shift = 0
    while True:
        b = buf[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, i


def nonce(prefix, seg, last):
    return prefix + struct.pack(">I", seg) + (b"\x01" if last else b"\x00")


def segment_key(main_key, salt, ad):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=ad).derive(main_key)


def encrypt(data_key, ad, plain):
    main_key = os.urandom(32)
    params = field(1, 0, SEGMENT) + field(2, 0, 32) + field(3, 0, 3)
    key = field(2, 2, params) + field(3, 2, main_key)
    key_data = field(1, 2, TYPE_URL) + field(2, 2, key) + field(3, 0, 1)
    key_id = 123456789
    entry = field(1, 2, key_data) + field(2, 0, 1) + field(3, 0, key_id) + field(4, 0, 3)
    keyset = field(1, 0, key_id) + field(2, 2, entry)
    ks_nonce = os.urandom(12)
    sealed = AESGCM(data_key).encrypt(ks_nonce, keyset, ad)
    header = json.dumps({
        "Version": "1",
        "KeySetNonce": base64.b64encode(ks_nonce).decode(),
        "EncryptedKeySet": base64.b64encode(sealed).decode(),
    }, separators=(",", ":")).encode()
    length = varint(len(header))
    out = bytearray(length + b"\x00" * (8 - len(length)) + header)

    salt, prefix = os.urandom(32), os.urandom(7)
    out += bytes([40]) + salt + prefix
    gcm = AESGCM(segment_key(main_key, salt, ad))
    first = SEGMENT - 40 - TAG
    pieces = [plain[:first]]
    rest = plain[first:]
    while rest:
        pieces.append(rest[:SEGMENT - TAG])
        rest = rest[SEGMENT - TAG:]
    for i, p in enumerate(pieces):
        out += gcm.encrypt(nonce(prefix, i, i == len(pieces) - 1), p, None)
    return bytes(out)


def decrypt(data_key, ad, blob):
    n, _ = read_varint(blob, 0)
    header = {k.lower(): v for k, v in json.loads(blob[8:8 + n]).items()}
    assert header["version"] == "1"
    keyset = AESGCM(data_key).decrypt(base64.b64decode(header["keysetnonce"]),
                                      base64.b64decode(header["encryptedkeyset"]), ad)
    ks = parse(keyset)
    entry = parse(ks[2][0])
    assert entry[3][0] == ks[1][0] and entry[2][0] == 1 and entry[4][0] == 3
    key_data = parse(entry[1][0])
    assert key_data[1][0] == TYPE_URL
    key = parse(key_data[2][0])
    params = parse(key[2][0])
    seg, dks = params[1][0], params[2][0]
    assert params[3][0] == 3
    stream = blob[8 + n:]
    hlen = 1 + dks + 7
    assert stream[0] == hlen
    salt, prefix = stream[1:1 + dks], stream[1 + dks:hlen]
    gcm = AESGCM(segment_key(key[3][0], salt, ad))
    pos, i, out = hlen, 0, bytearray()
    while True:
        size = seg - (hlen if i == 0 else 0)
        last = pos + size >= len(stream)
        chunk = stream[pos:pos + size]
        out += gcm.decrypt(nonce(prefix, i, last), chunk, None)
        if last:
            return bytes(out)
        pos += size
        i += 1


def main():
    mode, key_hex, ad, src, dst = sys.argv[1:6]
    with open(src, "rb") as f:
        data = f.read()
    fn = encrypt if mode == "encrypt" else decrypt
    result = fn(bytes.fromhex(key_hex), ad.encode(), data)
    with open(dst, "wb") as f:
        f.write(result)


if __name__ == "__main__":
    main()
