// Writes the default probe script to the file named by the first argument (the control plane embeds it).
import { writeFileSync } from 'node:fs';
import { buildProbeScript } from '../src/probe.js';

const out = process.argv[2];
if (!out) {
  console.error('usage: node emit-probe.mjs OUTPUT');
  process.exit(2);
}
writeFileSync(out, buildProbeScript());
