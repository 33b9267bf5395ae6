// Reads one JSON document per line on standard input and prints its canonical
// text (RFC 8785, npm's canonicalize) on one line each.
import canonicalize from 'canonicalize';
import readline from 'node:readline';

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [];
rl.on('line', (line) => {
  if (line.length === 0) return;
  out.push(canonicalize(JSON.parse(line)));
});
rl.on('close', () => {
  process.stdout.write(out.map((l) => l + '\n').join(''));
});
