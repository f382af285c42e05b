// How machines are told apart on screen: this computer by its mark, look-alikes by user, host and port.
import type { Host } from '../api/types';

const LOOPBACK = /^(localhost|127(?:\.\d{1,3}){3}|::1|\[::1\])$/i;

export function isThisComputer(host: Pick<Host, 'thisComputer'>): boolean {
  return host.thisComputer === true;
}

export function isLoopbackName(hostname: string): boolean {
  return LOOPBACK.test(hostname.trim());
}

function portOf(address: string): number | null {
  try {
    const url = new URL(address);
    if (url.port !== '') return Number(url.port);
    return url.protocol === 'https:' ? 443 : url.protocol === 'http:' ? 80 : null;
  } catch {
    return null;
  }
}

// Ports on a machine that belong to Mavo itself rather than to the person's work: the control plane's and the
// page's own, when the machine is the computer they run on.
export function ownPorts(host: Pick<Host, 'hostname' | 'thisComputer'>, addresses: string[]): Set<number> {
  const ports = new Set<number>();
  if (!isThisComputer(host) && !isLoopbackName(host.hostname)) return ports;
  for (const address of addresses) {
    const port = portOf(address);
    if (port !== null) ports.add(port);
  }
  return ports;
}

// The line under a machine's name. Where two machines share an alias or a host name, each names its user,
// host and port, so the two can be told apart.
export function machineFootLines(hosts: Host[]): Map<string, string> {
  const count = (key: (h: Host) => string) => {
    const seen = new Map<string, number>();
    for (const h of hosts) seen.set(key(h), (seen.get(key(h)) ?? 0) + 1);
    return seen;
  };
  const aliases = count((h) => h.alias.toLowerCase());
  const names = count((h) => (isLoopbackName(h.hostname) ? 'loopback' : h.hostname.toLowerCase()));
  const lines = new Map<string, string>();
  for (const h of hosts) {
    const alike = (aliases.get(h.alias.toLowerCase()) ?? 0) > 1 ||
      (names.get(isLoopbackName(h.hostname) ? 'loopback' : h.hostname.toLowerCase()) ?? 0) > 1;
    const kind = isThisComputer(h) ? 'This computer' : 'Your host';
    if (alike) {
      const user = h.user ? `${h.user}@` : '';
      lines.set(h.id, `${kind} · ${user}${h.hostname}:${h.port || 22}`);
    } else {
      lines.set(h.id, isThisComputer(h) ? kind : `${kind} · ${h.hostname}`);
    }
  }
  return lines;
}
