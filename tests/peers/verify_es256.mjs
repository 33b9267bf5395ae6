// Checks signed frames and records on its own: reads one JSON document per
// line on standard input, {"public_key_spki": Base64URL DER, "purpose": text,
// "signed": {"body", "digest", "envelope"}}, and prints "ok" or "bad: <why>"
// on one line each. Canonical JSON by npm's canonicalize, SHA-256 and P-256
// ECDSA by @noble/hashes and @noble/curves: nothing here shares OpenSSL.
import canonicalize from 'canonicalize';
import { p256 } from '@noble/curves/nist';
import { sha256 } from '@noble/hashes/sha2';
import { bytesToHex } from '@noble/hashes/utils';
import readline from 'node:readline';

const SPKI_P256_PREFIX = '3059301306072a8648ce3d020106082a8648ce3d030107034200';

function fromBase64URL(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) throw new Error('not Base64URL');
  return new Uint8Array(Buffer.from(text, 'base64url'));
}

function check(doc) {
  const der = fromBase64URL(doc.public_key_spki);
  const derHex = bytesToHex(der);
  if (der.length !== 91 || !derHex.startsWith(SPKI_P256_PREFIX)) return 'bad: not a P-256 SubjectPublicKeyInfo';
  const point = der.slice(26);
  const { body, digest, envelope } = doc.signed;
  const computed = bytesToHex(sha256(new TextEncoder().encode(canonicalize(body))));
  if (computed !== digest) return 'bad: digest';
  const signature = envelope && envelope.signature;
  if (!signature || signature.alg !== 'ES256') return 'bad: alg';
  if (signature.key_id !== bytesToHex(sha256(der))) return 'bad: key_id';
  if (typeof envelope.generated_at !== 'string') return 'bad: generated_at';
  const raw = fromBase64URL(signature.value);
  if (raw.length !== 64) return 'bad: signature length';
  const input = new TextEncoder().encode(`quintar-collector/1\n${doc.purpose}\n${digest}`);
  const ok = p256.verify(raw, sha256(input), point, { lowS: false });
  return ok ? 'ok' : 'bad: signature';
}

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [];
rl.on('line', (line) => {
  if (line.length === 0) return;
  try {
    out.push(check(JSON.parse(line)));
  } catch (e) {
    out.push(`bad: ${e.message}`);
  }
});
rl.on('close', () => {
  process.stdout.write(out.map((l) => l + '\n').join(''));
});
