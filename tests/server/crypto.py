"""Digests, signatures and the test certificate authority of the reference server."""

import base64
import datetime
import hashlib
import ipaddress
import os
import re

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature,
    encode_dss_signature,
)
from cryptography.x509.oid import NameOID

import jcs

DOMAIN = "quintar-collector/1"
PURPOSES = ("enroll", "rotate", "manifest", "freeze", "scope-ack", "pause-state",
            "live-result", "live-query", "prioritise", "server-key")
# Order of the P-256 group.
P256_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

HEX64 = re.compile(r"^[0-9a-f]{64}$")


def sha256_hex(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.sha256(data).hexdigest()


def json_digest(value):
    return sha256_hex(jcs.canonical_bytes(value))


def entries_text(entries):
    """Lines "ordinal:entry_id:sha256" in ordinal order (stable), joined by "|"."""
    triples = [(e.get("ordinal"), e.get("entry_id"), e.get("sha256")) for e in entries]
    triples.sort(key=lambda t: t[0])
    return "|".join(f"{o}:{i}:{s if s is not None else ''}" for o, i, s in triples)


def entries_digest(entries):
    return sha256_hex(entries_text(entries))


def members_digest(members):
    """members: iterable of (entry_id, sha256); lines sorted by their UTF-8 bytes."""
    lines = sorted((f"{i}:{s}".encode("utf-8") for i, s in members))
    return sha256_hex(b"|".join(lines))


def b64url_encode(data):
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def b64url_decode(text):
    """Strict: no padding, no "+" or "/"; None when it is not Base64URL."""
    if not isinstance(text, str) or any(c in text for c in "=+/"):
        return None
    if not re.fullmatch(r"[A-Za-z0-9_-]*", text) or len(text) % 4 == 1:
        return None
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except (ValueError, base64.binascii.Error):
        return None


def signing_input(purpose, digest):
    return f"{DOMAIN}\n{purpose}\n{digest}".encode("utf-8")


def key_id(der):
    return sha256_hex(der)


def load_p256_spki(der):
    """The public key of P-256 DER SubjectPublicKeyInfo with an uncompressed point,
    or None. Re-encoding must give back the same bytes, so no other form passes."""
    try:
        key = serialization.load_der_public_key(bytes(der))
    except (ValueError, TypeError):
        return None
    if not isinstance(key, ec.EllipticCurvePublicKey) or not isinstance(key.curve, ec.SECP256R1):
        return None
    again = key.public_bytes(serialization.Encoding.DER,
                             serialization.PublicFormat.SubjectPublicKeyInfo)
    if again != bytes(der):
        return None
    return key


def verify_signature(value, der, purpose, digest):
    """Raw r||s ES256 signature (Base64URL) over the signing input; either form of s."""
    raw = b64url_decode(value)
    if raw is None or len(raw) != 64:
        return False
    key = load_p256_spki(der)
    if key is None:
        return False
    r = int.from_bytes(raw[:32], "big")
    s = int.from_bytes(raw[32:], "big")
    if not (0 < r < P256_N and 0 < s < P256_N):
        return False
    message = signing_input(purpose, digest)
    for candidate in (s, P256_N - s):
        try:
            key.verify(encode_dss_signature(r, candidate), message, ec.ECDSA(hashes.SHA256()))
            return True
        except InvalidSignature:
            continue
    return False


def parse_signed_object(value):
    """(body, digest, envelope) or None."""
    if not isinstance(value, dict):
        return None
    if "body" not in value or not isinstance(value.get("digest"), str) \
            or not isinstance(value.get("envelope"), dict):
        return None
    return value["body"], value["digest"], value["envelope"]


def parse_signature_block(envelope):
    block = envelope.get("signature") if isinstance(envelope, dict) else None
    if not isinstance(block, dict):
        return None
    if not all(isinstance(block.get(k), str) for k in ("alg", "key_id", "value")):
        return None
    return block


def verify_signed_object(value, der, purpose):
    """(ok, reason): the checks of a signed envelope against one public key."""
    parsed = parse_signed_object(value)
    if parsed is None:
        return False, "not_a_signed_object"
    body, digest, envelope = parsed
    recomputed = json_digest(body)
    if recomputed != digest:
        return False, "digest_mismatch"
    block = parse_signature_block(envelope)
    if block is None:
        return False, "no_signature_block"
    if block["alg"] != "ES256":
        return False, "wrong_alg"
    if block["key_id"] != key_id(der):
        return False, "wrong_key_id"
    if not verify_signature(block["value"], der, purpose, recomputed):
        return False, "bad_signature"
    return True, "ok"


class SigningKey:
    """A P-256 key of the server (its own signing key, or a test device key)."""

    def __init__(self, private_key=None):
        self.private_key = private_key or ec.generate_private_key(ec.SECP256R1())

    def private_bytes(self):
        return self.private_key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption())

    @staticmethod
    def from_private_bytes(der):
        return SigningKey(serialization.load_der_private_key(der, password=None))

    @property
    def der(self):
        return self.private_key.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)

    @property
    def key_id(self):
        return key_id(self.der)

    def sign_raw(self, message):
        der_sig = self.private_key.sign(message, ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der_sig)
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")

    def sign(self, body, purpose, generated_at, extra=None):
        """A signed object (as a JSON value) of body for purpose."""
        digest = json_digest(body)
        envelope = dict(extra or {})
        envelope["generated_at"] = generated_at
        envelope["signature"] = {
            "alg": "ES256",
            "key_id": self.key_id,
            "value": b64url_encode(self.sign_raw(signing_input(purpose, digest))),
        }
        return {"body": body, "digest": digest, "envelope": envelope}


def _subject_alt_name(host):
    try:
        return x509.IPAddress(ipaddress.ip_address(host))
    except ValueError:
        return x509.DNSName(host)


def make_test_pki(cert_dir, hosts=("127.0.0.1", "localhost")):
    """A certificate authority and a server certificate for the given hosts (names or
    IP addresses; the first is the common name). Writes ca.pem, server.pem and
    server-key.pem (0600); the CA's key stays in memory."""
    os.makedirs(cert_dir, mode=0o700, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ORVO reference server test CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                     key_encipherment=False, data_encipherment=False,
                                     key_agreement=False, key_cert_sign=True, crl_sign=True,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    server_key = ec.generate_private_key(ec.SECP256R1())
    server_cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, hosts[0])]))
        .issuer_name(ca_name)
        .public_key(server_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName([_subject_alt_name(h) for h in hosts]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    ca_file = os.path.join(cert_dir, "ca.pem")
    cert_file = os.path.join(cert_dir, "server.pem")
    key_file = os.path.join(cert_dir, "server-key.pem")
    with open(ca_file, "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    with open(cert_file, "wb") as f:
        f.write(server_cert.public_bytes(serialization.Encoding.PEM))
    fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(server_key.private_bytes(serialization.Encoding.PEM,
                                         serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
    return ca_file, cert_file, key_file
