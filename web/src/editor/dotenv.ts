// Dotenv text as lines that serialise back byte for byte until a value is edited; pure, shared by the form
// view, the file tree and the highlighter.
import { readablePath } from '../api/remotePath';

export type Quote = '"' | "'" | '';

export interface EnvEntry {
  kind: 'entry';
  key: string;
  // Decoded, as shown in an input.
  value: string;
  // The exact source text between the quotes, or the bare token; dropped once the value is edited.
  raw?: string;
  quote: Quote;
  exported: boolean;
  indent: string;
  // Everything after the value, its leading whitespace included (a comment, say).
  trailer: string;
}

export interface EnvRawLine {
  kind: 'raw';
  text: string;
}

export type EnvLine = EnvEntry | EnvRawLine;

// Whitespace never includes a carriage return: a line ending in one is kept raw so it is written back as it was.
const ENTRY = /^([^\S\r\n]*)(export[^\S\r\n]+)?([A-Za-z_][A-Za-z0-9_.]*)[^\S\r\n]*=([^\r]*)$/;

const DECODED: Record<string, string> = { n: '\n', r: '\r', t: '\t', '\\': '\\', '"': '"' };

export function decodeDoubleQuoted(raw: string): string {
  let out = '';
  for (let i = 0; i < raw.length; i++) {
    const ch = raw[i];
    if (ch !== '\\' || i + 1 >= raw.length) {
      out += ch;
      continue;
    }
    const next = raw[i + 1];
    out += DECODED[next] ?? `\\${next}`;
    i++;
  }
  return out;
}

export function encodeDoubleQuoted(value: string): string {
  return value.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n').replace(/\r/g, '\\r');
}

function parseLine(text: string): EnvLine {
  const m = ENTRY.exec(text);
  if (!m) return { kind: 'raw', text };
  const [, indent, exportWord, key, after] = m;
  const exported = exportWord !== undefined;
  const rest = after.replace(/^\s+/, '');
  const base = { kind: 'entry' as const, key, exported, indent };
  const open = rest[0];
  if (open === '"' || open === "'") {
    let close = -1;
    for (let i = 1; i < rest.length; i++) {
      if (open === '"' && rest[i] === '\\') {
        i++;
        continue;
      }
      if (rest[i] === open) {
        close = i;
        break;
      }
    }
    if (close < 0) return { kind: 'raw', text };
    const raw = rest.slice(1, close);
    return { ...base, raw, quote: open, value: open === '"' ? decodeDoubleQuoted(raw) : raw, trailer: rest.slice(close + 1) };
  }
  // A "#" belongs to the value unless whitespace comes before it: passwords such as a#b are common.
  const comment = /\s+#/.exec(rest);
  if (comment) {
    const raw = rest.slice(0, comment.index);
    return { ...base, raw, quote: '', value: raw, trailer: rest.slice(comment.index) };
  }
  const raw = rest.replace(/\s+$/, '');
  return { ...base, raw, quote: '', value: raw, trailer: '' };
}

export function parseDotenv(text: string): EnvLine[] {
  return text.split('\n').map(parseLine);
}

function valuePart(entry: EnvEntry): string {
  if (entry.raw !== undefined) return `${entry.quote}${entry.raw}${entry.quote}`;
  const { value, quote } = entry;
  if (quote === "'" && !/['\n\r]/.test(value)) return `'${value}'`;
  if (quote === '"') return `"${encodeDoubleQuoted(value)}"`;
  // Before a comment an empty bare value would read back as the comment itself: "KEY= # note".
  if (value === '') return entry.trailer === '' ? '' : '""';
  if (/[\s#'"\\]/.test(value)) return `"${encodeDoubleQuoted(value)}"`;
  return value;
}

export function serialiseLine(line: EnvLine): string {
  if (line.kind === 'raw') return line.text;
  return `${line.indent}${line.exported ? 'export ' : ''}${line.key}=${valuePart(line)}${line.trailer}`;
}

export function serialiseDotenv(lines: EnvLine[]): string {
  return lines.map(serialiseLine).join('\n');
}

// Replaces one entry's value; every other line keeps its exact text.
export function setEnvValue(lines: EnvLine[], index: number, value: string): EnvLine[] {
  const target = lines[index];
  if (!target || target.kind !== 'entry') return lines;
  const { raw: _dropped, ...rest } = target;
  return lines.map((line, i) => (i === index ? { ...rest, value } : line));
}

// Drops a trailing blank line first, so repeated additions do not pile up blank lines at the end.
export function appendEnvEntry(lines: EnvLine[], key: string): EnvLine[] {
  const last = lines[lines.length - 1];
  const kept = last && last.kind === 'raw' && /^\s*$/.test(last.text) ? lines.slice(0, -1) : lines;
  const entry: EnvEntry = { kind: 'entry', key, value: '', quote: '', exported: false, indent: '', trailer: '' };
  return [...kept, entry, { kind: 'raw', text: '' }];
}

export function baseName(path: string): string {
  const readable = readablePath(path);
  return readable.slice(readable.lastIndexOf('/') + 1);
}

export function isEnvFile(path: string): boolean {
  const name = baseName(path);
  return name === '.env' || name.startsWith('.env.') || name.endsWith('.env');
}

const SENSITIVE = ['KEY', 'SECRET', 'TOKEN', 'PASSWORD', 'PASSWD', 'CREDENTIAL', 'PRIVATE', 'AUTH', 'SIGNATURE', 'SALT', 'DSN',
  'CONNECTION_STRING'];

export function looksSensitive(key: string): boolean {
  const upper = key.toUpperCase();
  return SENSITIVE.some((word) => upper.includes(word));
}
