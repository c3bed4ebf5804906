#!/usr/bin/env python3
"""A small scriptable TLS 1.3 peer: SHA-256, TLS_AES_128_GCM_SHA256, ECDHE on P-256,
with an external PSK (psk_dhe_ke) or a certificate (ecdsa_secp256r1_sha256).

Every value a run depends on (hello randoms, session id, ephemeral keys, PSK) can be
fixed, so that the exchange it produces is reproducible. It lays out its messages the
way vrell does (extension order, no padding, one handshake message per record) so
that vrell's self-tests can replay them byte for byte.

  tls13peer.py client HOST PORT [--psk HEX] [--cafile PEM]   live client, sends GET /
  tls13peer.py server PORT --psk HEX | --cert PEM --key PEM  live server, one connection
  tls13peer.py record OUT.cpp                                writes vrell's test vectors
"""
import argparse
import hashlib
import hmac
import socket
import struct
import sys
import threading

from cryptography import x509
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM

IDENTITY = b"Client_identity"
REQUEST = b"GET /\r\n"
ANSWER = b"Welcome on board\r\n"
CCS = bytes.fromhex("140303000101")
# signature_algorithms as vrell's recorded ClientHello lists them.
SIGALGS = [0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x0809, 0x080A, 0x080B, 0x0804, 0x0805,
           0x0806, 0x0401, 0x0501, 0x0601]


class PeerError(Exception):
    pass


def sha256(b):
    return hashlib.sha256(b).digest()


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + bytes([len(context)]) + context
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def derive_secret(secret, label, transcript_hash):
    return expand_label(secret, label, transcript_hash, 32)


EMPTY_HASH = sha256(b"")


def early_secret(psk):
    return hkdf_extract(b"\0" * 32, psk if psk else b"\0" * 32)


def binder_key(psk):
    return derive_secret(early_secret(psk), b"ext binder", EMPTY_HASH)


def finished_data(base_key, transcript_hash):
    return hmac.new(expand_label(base_key, b"finished", b"", 32), transcript_hash, hashlib.sha256).digest()


def u8(n):
    return struct.pack(">B", n)


def u16(n):
    return struct.pack(">H", n)


def u24(n):
    return struct.pack(">I", n)[1:]


def vec8(b):
    return u8(len(b)) + b


def vec16(b):
    return u16(len(b)) + b


def ext(t, body):
    return u16(t) + vec16(body)


def handshake(t, body):
    return u8(t) + u24(len(body)) + body


def private_key(scalar_hex):
    return ec.derive_private_key(int(scalar_hex, 16), ec.SECP256R1())


def point(key):
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def ecdh(key, peer_point):
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), peer_point)
    return key.exchange(ec.ECDH(), peer)


class Cipher:
    def __init__(self, secret):
        self.key = expand_label(secret, b"key", b"", 16)
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.aead = AESGCM(self.key)
        self.seq = 0

    def nonce(self):
        n = bytes(a ^ b for a, b in zip(self.iv, b"\0" * 4 + struct.pack(">Q", self.seq)))
        self.seq += 1
        return n

    def seal(self, content, inner_type):
        header = b"\x17\x03\x03" + u16(len(content) + 1 + 16)
        return header + self.aead.encrypt(self.nonce(), content + u8(inner_type), header)

    def open(self, record):
        plain = self.aead.decrypt(self.nonce(), record[5:], record[:5])
        plain = plain.rstrip(b"\0")
        if not plain:
            raise PeerError("record without content type")
        return plain[-1], plain[:-1]


class Link:
    """Whole records over a socket, each one kept for the recording."""

    def __init__(self, sock, timeout=10):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.sent = []
        self.received = []

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise PeerError("connection closed")
            out += chunk
        return out

    def read(self):
        header = self._exact(5)
        rec = header + self._exact(struct.unpack(">H", header[3:5])[0])
        self.received.append(rec)
        return rec

    def send(self, rec):
        self.sent.append(rec)
        self.sock.sendall(rec)


class Reader:
    def __init__(self, b):
        self.b, self.i = b, 0

    def take(self, n):
        if self.i + n > len(self.b):
            raise PeerError("message too short")
        out = self.b[self.i:self.i + n]
        self.i += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u24(self):
        return struct.unpack(">I", b"\0" + self.take(3))[0]

    def vec8(self):
        return self.take(self.u8())

    def vec16(self):
        return self.take(self.u16())

    def done(self):
        return self.i == len(self.b)


def extensions(data):
    r, out = Reader(data), {}
    while not r.done():
        t = r.u16()
        out[t] = r.vec16()
    return out


class HandshakeReader:
    """Handshake messages out of protected records (a record may hold several)."""

    def __init__(self, link, cipher):
        self.link, self.cipher, self.buf = link, cipher, b""

    def next(self):
        while len(self.buf) < 4 or len(self.buf) < 4 + struct.unpack(">I", b"\0" + self.buf[1:4])[0]:
            rec = self.link.read()
            if rec[0] == 0x14:
                continue
            if rec[0] != 0x17:
                raise PeerError("unexpected record type %02X" % rec[0])
            inner, content = self.cipher.open(rec)
            if inner != 0x16:
                raise PeerError("unexpected inner type %02X" % inner)
            self.buf += content
        n = 4 + struct.unpack(">I", b"\0" + self.buf[1:4])[0]
        msg, self.buf = self.buf[:n], self.buf[n:]
        return msg


def verify_content(transcript_hash, server):
    context = b"TLS 1.3, server CertificateVerify" if server else b"TLS 1.3, client CertificateVerify"
    return b"\x20" * 64 + context + b"\0" + transcript_hash


# ---------------------------------------------------------------- client


def client_hello(random, session_id, key_point, psk):
    body = b"\x03\x03" + random + vec8(session_id) + vec16(u16(0x1301) + u16(0x00FF)) + b"\x01\x00"
    exts = ext(0x000B, vec8(b"\x00\x01\x02"))
    exts += ext(0x000A, vec16(u16(0x0017)))
    exts += ext(0x0016, b"") + ext(0x0017, b"")
    exts += ext(0x000D, vec16(b"".join(u16(s) for s in SIGALGS)))
    exts += ext(0x002B, vec8(u16(0x0304)))
    exts += ext(0x002D, vec8(b"\x01"))
    exts += ext(0x0033, vec16(u16(0x0017) + vec16(key_point)))
    if psk is None:
        return handshake(0x01, body + vec16(exts))
    identities = vec16(vec16(IDENTITY) + b"\0\0\0\0")
    zero_binders = vec16(vec8(b"\0" * 32))
    exts += ext(0x0029, identities + zero_binders)
    msg = handshake(0x01, body + vec16(exts))
    partial = msg[:-len(zero_binders)]
    binder = finished_data(binder_key(psk), sha256(partial))
    return partial + vec16(vec8(binder))


def run_client(sock, random, session_id, key, psk, ca_cert=None, request=REQUEST):
    """One handshake and one request. Returns (link, answer)."""
    link = Link(sock)
    ch = client_hello(random, session_id, point(key), psk)
    link.send(b"\x16\x03\x01" + vec16(ch))
    rec = link.read()
    while rec[0] == 0x14:
        rec = link.read()
    if rec[0] != 0x16:
        raise PeerError("no ServerHello")
    sh = rec[5:]
    r = Reader(sh)
    if r.u8() != 0x02 or r.u24() != len(sh) - 4:
        raise PeerError("bad ServerHello")
    r.take(2)
    server_random = r.take(32)
    if server_random == hashlib.sha256(b"HelloRetryRequest").digest():
        raise PeerError("HelloRetryRequest")
    r.vec8()
    if r.u16() != 0x1301 or r.u8() != 0:
        raise PeerError("foreign suite")
    exts = extensions(r.vec16())
    if exts.get(0x002B) != u16(0x0304):
        raise PeerError("not TLS 1.3")
    ks = Reader(exts[0x0033])
    if ks.u16() != 0x0017:
        raise PeerError("foreign group")
    shared = ecdh(key, ks.vec16())
    use_psk = 0x0029 in exts
    if use_psk and (psk is None or exts[0x0029] != b"\0\0"):
        raise PeerError("unexpected pre_shared_key")
    if psk is not None and not use_psk:
        raise PeerError("server refused the PSK")
    transcript = ch + sh
    derived = derive_secret(early_secret(psk if use_psk else None), b"derived", EMPTY_HASH)
    hs = hkdf_extract(derived, shared)
    c_hs = derive_secret(hs, b"c hs traffic", sha256(transcript))
    s_hs = derive_secret(hs, b"s hs traffic", sha256(transcript))
    master = hkdf_extract(derive_secret(hs, b"derived", EMPTY_HASH), b"\0" * 32)
    reader = HandshakeReader(link, Cipher(s_hs))
    ee = reader.next()
    if ee[0] != 0x08:
        raise PeerError("no EncryptedExtensions")
    transcript += ee
    if not use_psk:
        cert_msg = reader.next()
        if cert_msg[0] != 0x0B:
            raise PeerError("no Certificate")
        cr = Reader(cert_msg[4:])
        cr.vec8()
        entries = Reader(cr.take(cr.u24()))
        leaf = x509.load_der_x509_certificate(entries.take(entries.u24()))
        transcript += cert_msg
        cv = reader.next()
        vr = Reader(cv[4:])
        if cv[0] != 0x0F or vr.u16() != 0x0403:
            raise PeerError("no ecdsa_secp256r1_sha256 CertificateVerify")
        leaf.public_key().verify(vr.vec16(), verify_content(sha256(transcript), True),
                                 ec.ECDSA(hashes.SHA256()))
        if ca_cert is not None:
            leaf.verify_directly_issued_by(ca_cert)
        transcript += cv
    fin = reader.next()
    if fin[0] != 0x14 or not hmac.compare_digest(fin[4:], finished_data(s_hs, sha256(transcript))):
        raise PeerError("server Finished does not verify")
    transcript += fin
    h3 = sha256(transcript)
    link.send(CCS)
    link.send(Cipher(c_hs).seal(handshake(0x14, finished_data(c_hs, h3)), 0x16))
    write = Cipher(derive_secret(master, b"c ap traffic", h3))
    read = Cipher(derive_secret(master, b"s ap traffic", h3))
    link.send(write.seal(request, 0x17))
    for _ in range(16):
        inner, content = read.open(link.read())
        if inner == 0x17:
            return link, content
        if inner == 0x15:
            raise PeerError("alert %s" % content.hex())
    raise PeerError("no application data")


# ---------------------------------------------------------------- server


def run_server(sock, random, key, psk=None, cert_der=None, sign_key=None, signature=None, answer=ANSWER):
    """One connection. Returns (link, request, signature)."""
    link = Link(sock)
    rec = link.read()
    if rec[0] != 0x16:
        raise PeerError("no ClientHello")
    ch = rec[5:]
    r = Reader(ch)
    if r.u8() != 0x01 or r.u24() != len(ch) - 4:
        raise PeerError("bad ClientHello")
    r.take(2 + 32)
    session_id = r.vec8()
    suites = r.vec16()
    if u16(0x1301) not in [suites[i:i + 2] for i in range(0, len(suites), 2)]:
        raise PeerError("TLS_AES_128_GCM_SHA256 not offered")
    r.vec8()
    ext_data = r.vec16()
    exts = extensions(ext_data)
    shares = Reader(exts.get(0x0033, b"\0\0")[2:])
    client_point = None
    while not shares.done():
        group, kx = shares.u16(), shares.vec16()
        if group == 0x0017:
            client_point = kx
    if client_point is None:
        raise PeerError("no P-256 key share (openssl s_client needs -groups P-256)")
    use_psk = False
    if 0x0029 in exts and psk is not None:
        pr = Reader(exts[0x0029])
        ids = Reader(pr.vec16())
        ident = ids.vec16()
        if ident != IDENTITY:
            raise PeerError("unknown identity %r" % ident)
        binders_len = len(exts[0x0029]) - pr.i
        binder = Reader(pr.vec16()).vec8()
        partial = ch[:len(ch) - binders_len]
        if not hmac.compare_digest(binder, finished_data(binder_key(psk), sha256(partial))):
            raise PeerError("binder does not verify")
        use_psk = True
    elif cert_der is None:
        raise PeerError("no PSK and no certificate")
    shared = ecdh(key, client_point)
    sh_exts = ext(0x0029, u16(0)) if use_psk else b""
    sh_exts += ext(0x0033, u16(0x0017) + vec16(point(key))) + ext(0x002B, u16(0x0304))
    sh = handshake(0x02, b"\x03\x03" + random + vec8(session_id) + u16(0x1301) + b"\0" + vec16(sh_exts))
    link.send(b"\x16\x03\x03" + vec16(sh))
    transcript = ch + sh
    derived = derive_secret(early_secret(psk if use_psk else None), b"derived", EMPTY_HASH)
    hs = hkdf_extract(derived, shared)
    c_hs = derive_secret(hs, b"c hs traffic", sha256(transcript))
    s_hs = derive_secret(hs, b"s hs traffic", sha256(transcript))
    master = hkdf_extract(derive_secret(hs, b"derived", EMPTY_HASH), b"\0" * 32)
    write = Cipher(s_hs)
    for msg in [handshake(0x08, vec16(b""))]:
        transcript += msg
        link.send(write.seal(msg, 0x16))
    if not use_psk:
        # certificate_list is a 3-byte vector of (3-byte cert, 2-byte extensions).
        entry = u24(len(cert_der)) + cert_der + b"\0\0"
        msg = handshake(0x0B, b"\0" + u24(len(entry)) + entry)
        transcript += msg
        link.send(write.seal(msg, 0x16))
        if signature is None:
            signature = sign_key.sign(verify_content(sha256(transcript), True), ec.ECDSA(hashes.SHA256()))
        msg = handshake(0x0F, u16(0x0403) + vec16(signature))
        transcript += msg
        link.send(write.seal(msg, 0x16))
    msg = handshake(0x14, finished_data(s_hs, sha256(transcript)))
    transcript += msg
    link.send(write.seal(msg, 0x16))
    h3 = sha256(transcript)
    reader = HandshakeReader(link, Cipher(c_hs))
    fin = reader.next()
    if fin[0] != 0x14 or not hmac.compare_digest(fin[4:], finished_data(c_hs, h3)):
        raise PeerError("client Finished does not verify")
    write = Cipher(derive_secret(master, b"s ap traffic", h3))
    read = Cipher(derive_secret(master, b"c ap traffic", h3))
    for _ in range(16):
        rec = link.read()
        inner, content = read.open(rec)
        if inner == 0x17:
            link.send(write.seal(answer, 0x17))
            return link, content, signature
        if inner == 0x15:
            raise PeerError("alert %s" % content.hex())
    raise PeerError("no application data")


# ---------------------------------------------------------------- recording


# The fixed inputs of the recorded sessions. Key 0 is the client's ephemeral key and
# the certificate's key, 1 and 2 the server's ephemeral keys of the PSK and
# certificate sessions: an identity module holding these at those indices replays
# both sessions.
FIXED = {
    "psk": "5c1a7e3b9d20f4418867ab03e5c29d6f0b7714c8e2563aa91fd06b4c38e5f217",
    "key0": "3f2e8c41a7d95b06e13c72f84d0a69b5c8e7123f46ab09d5e2f78c1360b4a9d2",
    "key1": "8a4d1c7e93f20b65d8e41a7c3b9f0e2d6c5a18b47e93d20f1c6b8a4e7d3f9051",
    "key2": "c27f0e9a4b3d816e5a2c9f7b0d4e13a8f6b5c2d9e07a4163b8f1d5e2c9a70b34",
    "k1sign": "1e99423a4ed27608a15a2616a2b0e9e52ced330ac530edcc32c8ffc6a526aedd",
    "client_random": "7b2d4f9e1c8a3b6057e2d91f4ac803b56e9d2f71c4a8b05e3d6f19a2c7e40b81",
    "session_id": "e1d2c3b4a5968778695a4b3c2d1e0f00f0e1d2c3b4a5968778695a4b3c2d1e0f",
    "psk_server_random": "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf",
    "pki_server_random": "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf",
    "ccm_key": "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
    "ccm_iv": "00010203040506a0a1a2a3a4",
    "gcm_key": "feffe9928665731c6d6a8f9467308308",
    "gcm_iv": "cafebabefacedbaddecaf888",
}


def certificate_for(key):
    import datetime
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "vrell test server")])
    start = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
    return (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(0x7e11).not_valid_before(start).not_valid_after(start + datetime.timedelta(days=36500))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .sign(key, hashes.SHA256()))


def record_session(variant):
    f = FIXED
    key0, key_s = private_key(f["key0"]), private_key(f["key1" if variant == "psk" else "key2"])
    psk = bytes.fromhex(f["psk"])
    cert = certificate_for(key0) if variant == "pki" else None
    server_random = bytes.fromhex(f[variant + "_server_random"])
    a, b = socket.socketpair()
    result = {}

    def serve():
        try:
            result["server"] = run_server(b, server_random, key_s, psk=psk if variant == "psk" else None,
                                          cert_der=cert.public_bytes(serialization.Encoding.DER) if cert else None,
                                          sign_key=key0)
        except Exception as e:  # reported by the client side
            result["error"] = e

    t = threading.Thread(target=serve)
    t.start()
    link, answer = run_client(a, bytes.fromhex(f["client_random"]), bytes.fromhex(f["session_id"]), key0,
                              psk if variant == "psk" else None, ca_cert=cert)
    t.join()
    if "error" in result:
        raise result["error"]
    assert answer == ANSWER and result["server"][1] == REQUEST
    s = link.sent
    r = link.received
    out = {"ClientHello": s[0], "ServerHello": r[0], "ClientCcs": s[1], "ClientFinished": s[2],
           "ClientApp": s[3], "ServerApp": r[-1], "EncryptedExtensions": r[1], "ServerFinished": r[-2]}
    if variant == "pki":
        out["Certificate"], out["CertificateVerify"] = r[2], r[3]
        out["CertificateDer"] = cert.public_bytes(serialization.Encoding.DER)
        out["Signature"] = result["server"][2]
    return out


def c_hex(name, data, comment=None):
    lines = [] if comment is None else ["// " + comment]
    hexs = data.hex().upper()
    lines.append("const char %s[] =" % name)
    for i in range(0, len(hexs), 96):
        lines.append('    "%s"' % hexs[i:i + 96])
    lines[-1] += ";"
    return "\n".join(lines) + "\n"


def write_vectors(path):
    f = FIXED
    out = ["// Generated by tests/vrell/refpeer/tls13peer.py record: the reference values of",
           "// vrell's self-tests, computed by OpenSSL (through python3-cryptography) and by",
           "// the reference peer, whose exchanges were checked live against OpenSSL",
           "// (tests/vrell/refpeer/check_openssl.sh). Regenerate, do not edit.",
           '#include "vrell/testvectors.h"', "", "namespace vrell {", "namespace tv {", "// clang-format off", ""]
    for k in ["psk", "key0", "key1", "key2"]:
        out.append(c_hex("k" + k[0].upper() + k[1:], bytes.fromhex(f[k])))
    k0, k1, k2 = (private_key(f[k]) for k in ["key0", "key1", "key2"])
    out.append(c_hex("kPub0", point(k0), "The public point of key 0."))
    out.append(c_hex("kPub1", point(k1)))
    out.append(c_hex("kDh1", ecdh(k0, point(k1)), "ECDH(key 0, public point of key 1) and ECDH(key 2, public point of key 0)."))
    out.append(c_hex("kDh2", ecdh(k2, point(k0))))
    digest = sha256(b"vrell self-test")
    out.append(c_hex("kDigest", digest, "SHA-256(\"vrell self-test\") and OpenSSL's signatures of it with key 0 (P-256)"))
    out.append(c_hex("kP256Signature", k0.sign(digest, ec.ECDSA(Prehashed(hashes.SHA256())))))
    k1sign = ec.derive_private_key(int(f["k1sign"], 16), ec.SECP256K1())
    out.append(c_hex("kK1Key", bytes.fromhex(f["k1sign"]), "and with this fixed secp256k1 key."))
    out.append(c_hex("kK1Signature", k1sign.sign(digest, ec.ECDSA(Prehashed(hashes.SHA256())))))
    # AES-128-CCM: one record, nonce = IV (sequence number 0), header as its AAD.
    ccm_plain = b"vrell CCM record\x17"
    header = b"\x17\x03\x03" + u16(len(ccm_plain) + 16)
    sealed = AESCCM(bytes.fromhex(f["ccm_key"]), tag_length=16).encrypt(bytes.fromhex(f["ccm_iv"]), ccm_plain, header)
    out.append(c_hex("kCcmKey", bytes.fromhex(f["ccm_key"]), "AES-128-CCM, one record with sequence number 0 (OpenSSL)."))
    out.append(c_hex("kCcmIv", bytes.fromhex(f["ccm_iv"])))
    out.append(c_hex("kCcmPlain", ccm_plain))
    out.append(c_hex("kCcmCipher", sealed[:-16]))
    out.append(c_hex("kCcmTag", sealed[-16:]))
    # AES-128-GCM: two records, sequence numbers 0 and 1. Key and IV are those of test
    # case 3 of the GCM specification (McGrew and Viega).
    gcm = AESGCM(bytes.fromhex(f["gcm_key"]))
    iv = bytes.fromhex(f["gcm_iv"])
    out.append(c_hex("kGcmKey", bytes.fromhex(f["gcm_key"]), "AES-128-GCM, records with sequence numbers 0 and 1 (OpenSSL)."))
    out.append(c_hex("kGcmIv", iv))
    for seq, plain in enumerate([b"first GCM record\x17", b"second GCM record, longer\x17"]):
        nonce = iv[:4] + bytes(a ^ b for a, b in zip(iv[4:], struct.pack(">Q", seq)))
        header = b"\x17\x03\x03" + u16(len(plain) + 16)
        sealed = gcm.encrypt(nonce, plain, header)
        out.append(c_hex("kGcmPlain%d" % seq, plain))
        out.append(c_hex("kGcmCipher%d" % seq, sealed[:-16]))
        out.append(c_hex("kGcmTag%d" % seq, sealed[-16:]))
    out.append(c_hex("kClientRandom", bytes.fromhex(f["client_random"]), "The recorded sessions."))
    out.append(c_hex("kSessionId", bytes.fromhex(f["session_id"])))
    out.append(c_hex("kPskServerRandom", bytes.fromhex(f["psk_server_random"])))
    out.append(c_hex("kPkiServerRandom", bytes.fromhex(f["pki_server_random"])))
    for variant, prefix in [("psk", "kPsk"), ("pki", "kPki")]:
        for name, data in record_session(variant).items():
            out.append(c_hex(prefix + name, data))
    out += ["// clang-format on", "}  // namespace tv", "}  // namespace vrell", ""]
    with open(path, "w") as fh:
        fh.write("\n".join(out))


# ---------------------------------------------------------------- live use


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("client")
    c.add_argument("host")
    c.add_argument("port", type=int)
    c.add_argument("--psk")
    c.add_argument("--cafile")
    s = sub.add_parser("server")
    s.add_argument("port", type=int)
    s.add_argument("--psk")
    s.add_argument("--cert")
    s.add_argument("--key")
    s.add_argument("--ready", help="file created once the server listens")
    rec = sub.add_parser("record")
    rec.add_argument("out")
    a = ap.parse_args()
    f = FIXED
    try:
        if a.cmd == "record":
            write_vectors(a.out)
        elif a.cmd == "client":
            ca = None
            if a.cafile:
                with open(a.cafile, "rb") as fh:
                    ca = x509.load_pem_x509_certificate(fh.read())
            sock = socket.create_connection((a.host, a.port), timeout=10)
            _, answer = run_client(sock, bytes.fromhex(f["client_random"]), bytes.fromhex(f["session_id"]),
                                   private_key(f["key0"]), bytes.fromhex(a.psk) if a.psk else None, ca_cert=ca)
            sys.stdout.write("answer: %r\n" % answer)
        else:
            ls = socket.socket()
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ls.bind(("127.0.0.1", a.port))
            ls.listen(1)
            if a.ready:
                open(a.ready, "w").close()
            ls.settimeout(20)
            conn, _ = ls.accept()
            cert = sign_key = None
            if a.cert:
                with open(a.cert, "rb") as fh:
                    cert = x509.load_pem_x509_certificate(fh.read()).public_bytes(serialization.Encoding.DER)
                with open(a.key, "rb") as fh:
                    sign_key = serialization.load_pem_private_key(fh.read(), None)
            key_s = private_key(f["key1" if a.psk else "key2"])
            _, request, _ = run_server(conn, bytes.fromhex(f["psk_server_random"]), key_s,
                                       psk=bytes.fromhex(a.psk) if a.psk else None, cert_der=cert,
                                       sign_key=sign_key)
            sys.stdout.write("request: %r\n" % request)
            conn.close()
    except (PeerError, OSError, ValueError, InvalidSignature, InvalidTag) as e:
        sys.stderr.write("tls13peer: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
