// Reading the ssh command a person pastes: one command, or a paste of console lines holding several.

export interface ParsedSshCommand {
  hostname?: string;
  user?: string;
  port?: number;
  identityFileName?: string;
  identityFilePath?: string;
  proxyJump?: string;
}

export interface ParsedSshEntry {
  parsed: ParsedSshCommand;
  raw: string;
}

// Quotes (ASCII and typographic U+2018–U+201F) and invisible formatting characters that consoles and chat
// clients slip into copied commands.
const QUOTES_AND_INVISIBLES = /["'\u2018-\u201F\u00AD\u200B-\u200F\u2060]/g;

const FLAGS_WITH_VALUE = new Set('BbcDEeFIiJLlmOoPpQRSWw'.split(''));

export function stripQuotesAndInvisibles(text: string): string {
  return text.replace(QUOTES_AND_INVISIBLES, '');
}

function parsePort(value: string): number | undefined {
  if (!/^\d+$/.test(value)) return undefined;
  const n = Number(value);
  return n >= 1 && n <= 65535 ? n : undefined;
}

function setIdentity(out: ParsedSshCommand, value: string): void {
  const name = value.slice(value.lastIndexOf('/') + 1);
  if (name !== '') out.identityFileName = name;
  out.identityFilePath = value;
}

function applyOption(out: ParsedSshCommand, option: string): void {
  const m = /^([A-Za-z]+)=(.*)$/.exec(option);
  if (!m) return;
  const key = m[1].toLowerCase();
  const value = m[2];
  if (key === 'port') {
    const p = parsePort(value);
    if (p !== undefined) out.port = p;
  } else if (key === 'user') {
    if (value) out.user = value;
  } else if (key === 'identityfile') {
    if (value) setIdentity(out, value);
  } else if (key === 'proxyjump') {
    if (value) out.proxyJump = value;
  } else if (key === 'hostname') {
    if (value) out.hostname = value;
  }
}

function applyDestination(out: ParsedSshCommand, destination: string): void {
  let d = destination;
  if (d.toLowerCase().startsWith('ssh://')) {
    d = d.slice(6);
    const slash = d.indexOf('/');
    if (slash >= 0) d = d.slice(0, slash);
  }
  const at = d.lastIndexOf('@');
  if (at >= 0) {
    const user = d.slice(0, at);
    if (user !== '') out.user = user;
    d = d.slice(at + 1);
  }
  const bracketed = /^\[([^\]]*)\](?::(\d{1,5}))?$/.exec(d);
  if (bracketed) {
    d = bracketed[1];
    if (bracketed[2] !== undefined) {
      const p = parsePort(bracketed[2]);
      if (p !== undefined) out.port = p;
    }
  } else {
    const withPort = /^(.*):(\d{1,5})$/.exec(d);
    if (withPort && !withPort[1].includes(':')) {
      d = withPort[1];
      const p = parsePort(withPort[2]);
      if (p !== undefined) out.port = p;
    }
  }
  if (d !== '') out.hostname = d;
}

interface Walk {
  parsed: ParsedSshCommand;
  destination?: string;
  trailing: boolean;
}

function walkTokens(text: string): Walk | null {
  const tokens = stripQuotesAndInvisibles(text).split(/\s+/).filter((t) => t !== '');
  if (tokens.length === 0) return null;
  let i = tokens[0] === 'ssh' ? 1 : 0;
  const parsed: ParsedSshCommand = {};
  const walk: Walk = { parsed, trailing: false };
  for (; i < tokens.length; i++) {
    const token = tokens[i];
    if (token.length >= 2 && token.startsWith('-')) {
      const flag = token[1];
      let value: string | undefined;
      if (FLAGS_WITH_VALUE.has(flag)) {
        if (token.length > 2) value = token.slice(2);
        else if (i + 1 < tokens.length && !tokens[i + 1].startsWith('-')) value = tokens[++i];
      }
      if (value === undefined) continue;
      if (flag === 'p') {
        const p = parsePort(value);
        if (p !== undefined) parsed.port = p;
      } else if (flag === 'i') setIdentity(parsed, value);
      else if (flag === 'J') parsed.proxyJump = value;
      else if (flag === 'l') parsed.user = value;
      else if (flag === 'o') applyOption(parsed, value);
      continue;
    }
    if (walk.destination === undefined) {
      walk.destination = token;
      continue;
    }
    walk.trailing = true;
    break;
  }
  if (walk.destination !== undefined) applyDestination(parsed, walk.destination);
  return walk;
}

function isEmpty(p: ParsedSshCommand): boolean {
  return Object.values(p).every((v) => v === undefined);
}

export function parseSshCommand(text: string): ParsedSshCommand | null {
  const walk = walkTokens(text);
  if (!walk || isEmpty(walk.parsed)) return null;
  return walk.parsed;
}

const PRIVATE_KEY_BLOCK = /-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z0-9 ]*PRIVATE KEY-----/g;

// One pass of prompt and list-marker removal; applied until the segment stops changing.
function stripDecoration(segment: string): string {
  let s = segment.trimStart();
  const rules: RegExp[] = [
    /^PS\b[^>]*>\s*/,                          // PowerShell prompt
    /^[A-Za-z]:[^>\s]*>\s*/,                   // Windows drive prompt
    /^\S*[@:~]\S*[$#](?=\s|$)\s*/,             // user@box:~$ and friends
    /^[$%>](?=\s|$)\s*/,                       // a lone prompt character
    /^[-*+•](?=\s|$)\s*/,                      // list marker
    /^\d+[.)](?=\s|$)\s*/,                     // numbered marker
    /^sudo(?=\s|$)\s*/,
  ];
  for (const rule of rules) {
    const next = s.replace(rule, '');
    if (next !== s) return next;
  }
  return s;
}

function segmentsOf(text: string): string[] {
  const cleaned = stripQuotesAndInvisibles(text.replace(PRIVATE_KEY_BLOCK, '')).replace(/\\[ \t]*\r?\n/g, ' ');
  const out: string[] = [];
  for (const line of cleaned.split(/\r?\n/)) {
    for (const part of line.split(/&&|;/)) {
      let s = part;
      for (;;) {
        const next = stripDecoration(s);
        if (next === s) break;
        s = next;
      }
      s = s.trim();
      if (s !== '') out.push(s);
    }
  }
  return out;
}

function hostShaped(destination: string): boolean {
  return destination.includes('@') || /[.:]\S/.test(destination);
}

function keepInBatch(segment: string): ParsedSshCommand | null {
  const firstToken = segment.split(/\s+/)[0];
  if (!/^ssh$/i.test(firstToken) && !firstToken.includes('@')) return null;
  const walk = walkTokens(segment);
  if (!walk) return null;
  if (walk.destination === undefined) return isEmpty(walk.parsed) ? null : walk.parsed;
  if (!walk.parsed.hostname) return null;
  if (walk.trailing && !hostShaped(walk.destination)) return null;
  return walk.parsed;
}

export function machineKey(p: ParsedSshCommand): string {
  return [(p.hostname ?? '').toLowerCase(), p.user ?? '', String(p.port ?? 22), (p.proxyJump ?? '').toLowerCase()]
    .join('\u0000');
}

export function parseSshCommands(text: string): ParsedSshEntry[] {
  const segments = segmentsOf(text);
  if (segments.length === 0) return [];
  if (segments.length === 1) {
    const parsed = parseSshCommand(segments[0]);
    return parsed ? [{ parsed, raw: segments[0] }] : [];
  }
  const seen = new Set<string>();
  const out: ParsedSshEntry[] = [];
  for (const raw of segments) {
    const parsed = keepInBatch(raw);
    if (!parsed) continue;
    const key = machineKey(parsed);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ parsed, raw });
  }
  return out;
}
