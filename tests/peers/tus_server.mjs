// A real tus 1.0.0 server for tests: npm's @tus/server with @tus/file-store,
// over TLS on 127.0.0.1 with a self-signed certificate made at start by
// `openssl req`. In front of it a plain TCP proxy forwards the TLS bytes and,
// when --cut-after N is given, drops the one connection that carries byte N
// (counted over everything clients sent through it), once.
//
//   node tus_server.mjs [--signature S] [--cut-after N] [--data-dir DIR]
//
// Prints one JSON line when listening:
//   {"ready":true,"port":P,"proxy_port":Q,"ca_file":"...","data_dir":"...","path":"/files"}
// Every request must carry "Tus-Resumable" (the tus server's own check), no
// "Authorization", and, with --signature, that "x-signature" (else 403).
// Stored uploads are <data_dir>/<id>. SIGTERM stops it and removes the folders it made.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const signature = option('--signature', null);
const cutAfter = Number(option('--cut-after', '-1'));
const made = [];
const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tus-cert-'));
made.push(certDir);
let dataDir = option('--data-dir', null);
if (!dataDir) {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tus-data-'));
  made.push(dataDir);
}

const keyFile = path.join(certDir, 'key.pem');
const certFile = path.join(certDir, 'cert.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
  '-keyout', keyFile, '-out', certFile, '-days', '1', '-subj', '/CN=127.0.0.1',
  '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
  '-addext', 'basicConstraints=critical,CA:TRUE'], { stdio: 'ignore' });
fs.chmodSync(keyFile, 0o600);

const tus = new Server({
  path: '/files',
  datastore: new FileStore({ directory: dataDir }),
  // Absolute https locations on whatever host and port the client reached (the proxy's, through it).
  generateUrl: (req, { host, path: base, id }) => `https://${host}${base}/${id}`,
});

const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, (req, res) => {
  const refuse = (why) => {
    res.writeHead(403, { 'Content-Type': 'text/plain', 'Tus-Resumable': '1.0.0' });
    res.end(why + '\n');
  };
  if (req.headers.authorization !== undefined) return refuse('credential sent');
  if (signature !== null && req.method !== 'OPTIONS' && req.headers['x-signature'] !== signature) return refuse('bad signature');
  tus.handle(req, res);
});

let forwarded = 0;
let cutDone = false;
const proxy = net.createServer((client) => {
  const upstream = net.connect(server.address().port, '127.0.0.1');
  const close = () => { client.destroy(); upstream.destroy(); };
  client.on('data', (data) => {
    if (cutAfter >= 0 && !cutDone && forwarded + data.length > cutAfter) {
      cutDone = true;
      upstream.write(data.subarray(0, cutAfter - forwarded), close);
      forwarded = cutAfter;
      return;
    }
    forwarded += data.length;
    upstream.write(data);
  });
  upstream.on('data', (data) => client.write(data));
  client.on('error', close);
  upstream.on('error', close);
  client.on('close', close);
  upstream.on('close', close);
});

function cleanUp() {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
}
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    cleanUp();
    process.exit(0);
  });
}

server.listen(0, '127.0.0.1', () => {
  proxy.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({
      ready: true, port: server.address().port, proxy_port: proxy.address().port,
      ca_file: certFile, data_dir: dataDir, path: '/files',
    }) + '\n');
  });
});
