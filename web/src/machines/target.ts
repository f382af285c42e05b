// Whether a parsed command names a machine Mavo can connect to, and the names it gets.
import type { Host } from '../api/types';

export interface SshTarget {
  hostname: string;
  user: string;
  port: number;
  proxyJump?: string;
}

export const TEXT_UNREADABLE = "That isn't an ssh command Mavo can read.";
export const TEXT_NO_USER = 'Include the user, as in ssh ubuntu@203.0.113.7.';
export const TEXT_BAD_PORT = 'The port in that command is not between 1 and 65535.';
export const TEXT_BAD_ALIAS = 'Machine names can use letters, numbers, dots, dashes, and underscores.';

const HOST_RE = /^[A-Za-z0-9_.:-]+$/;
const USER_RE = /^[A-Za-z0-9_.-]+$/;
const ALIAS_RE = /^[A-Za-z0-9._-]+$/;

function validPort(port: number): boolean {
  return Number.isInteger(port) && port >= 1 && port <= 65535;
}

// The port a segment states outright, whether or not the parser could use it.
export function statedPort(raw: string): string | undefined {
  const tokens = raw.split(/\s+/);
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t === '-p' && i + 1 < tokens.length) return tokens[i + 1];
    if (t.startsWith('-p') && t.length > 2) return t.slice(2);
    const option = t === '-o' ? tokens[i + 1] ?? '' : t.startsWith('-o') ? t.slice(2) : '';
    const m = /^port=(.*)$/i.exec(option);
    if (m) return m[1];
  }
  return undefined;
}

// Answers the message to show, or undefined when the target is usable.
export function targetError(target: Partial<SshTarget>, raw: string): string | undefined {
  const host = target.hostname ?? '';
  const user = target.user ?? '';
  const port = target.port ?? 22;
  const valid = HOST_RE.test(host) && !host.startsWith('-') && USER_RE.test(user) && validPort(port);
  if (!valid) {
    if (host === '' || !(/^ssh\b/i.test(raw.trim()) || raw.includes('@'))) return TEXT_UNREADABLE;
    if (user === '') return TEXT_NO_USER;
    return TEXT_BAD_PORT;
  }
  const stated = statedPort(raw);
  if (stated !== undefined && stated !== String(port)) return TEXT_BAD_PORT;
  return undefined;
}

export function existingHost(target: SshTarget, hosts: readonly Host[]): Host | undefined {
  const name = target.hostname.toLowerCase();
  return hosts.find((h) => h.hostname.toLowerCase() === name && (h.user ?? '') === target.user && h.port === target.port);
}

export function alreadyAddedText(alias: string): string {
  return `This machine is already in Mavo as "${alias}" — open it from Machines instead of adding it again.`;
}

export function sanitizeAlias(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9_.-]+/g, '-')
    .replace(/^[-.]+|[-.]+$/g, '');
}

// Takes the first free name of base, base-2, base-3, … and records it as taken.
export function reserveAlias(base: string, taken: Set<string>): string {
  let name = base;
  for (let n = 2; taken.has(name); n++) name = `${base}-${n}`;
  taken.add(name);
  return name;
}

export function aliasBase(remoteHostname: string | undefined, address: string): string {
  return sanitizeAlias(remoteHostname ?? '') || sanitizeAlias(address) || 'machine';
}

// Keys are named after the address, since an alias never holds the ":" of an IPv6 address.
export function keyNameFor(address: string): string {
  return sanitizeAlias(address) || 'machine';
}

export function aliasError(name: string, hosts: readonly Host[]): string | undefined {
  if (!ALIAS_RE.test(name)) return TEXT_BAD_ALIAS;
  if (hosts.some((h) => h.alias === name)) return `You already have a machine called ${name}.`;
  return undefined;
}
