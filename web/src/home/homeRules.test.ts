import { describe, expect, it } from 'vitest';
import type { Host, Runner, Session, VmInstance } from '../api/types';
import { cardStatus, importTileText, installNotice, orderHosts, plainHosts, unimportedHosts } from './homeRules';

const NOW = 1_000_000_000;
const scanOf = (readiness: Record<string, string>) => ({
  host: { os: 'linux', architecture: 'x86_64' },
  tools: Object.entries(readiness).map(([id, r]) => ({ id, displayName: id, readiness: r })),
}) as unknown as NonNullable<Host['metadata']['toolchain']>;
const host = (id: string, defaultTool?: string, readiness: Record<string, string> | null = { claude: 'ready', gemini: 'ready' }): Host => ({
  id, alias: id, hostname: `${id}.lan`, port: 22,
  metadata: { ...(defaultTool ? { defaultTool } : {}), ...(readiness ? { toolchain: scanOf(readiness) } : {}) } as Host['metadata'],
});
const connected: Runner = { id: 'r1', hostId: 'a', status: 'connected' };
const gone: Runner = { id: 'r2', hostId: 'a', status: 'disconnected' };
const live: Session = { id: 's1', hostId: 'a', runnerId: 'r1', adapter: 'codex', name: 'x', status: 'running' };

describe('machine card status line', () => {
  it('takes the first rule that matches', () => {
    const cases: { name: string; runners: Runner[]; sessions: Session[]; record?: 'online' | 'offline'; busy?: boolean; text: string; tone: string }[] = [
      { name: 'live session beats an offline record', runners: [connected], sessions: [live], record: 'offline', text: 'OpenAI Codex CLI running', tone: 'good' },
      { name: 'connected runner, no ping needed', runners: [connected], sessions: [], text: 'Claude Code ready', tone: 'good' },
      { name: 'session of a gone runner is not live', runners: [gone], sessions: [{ ...live, runnerId: 'r2' }], record: 'online', text: 'Online · checked 30s ago', tone: 'good' },
      { name: 'offline is unlit, not a fault', runners: [], sessions: [], record: 'offline', text: 'Unreachable · checked 30s ago', tone: 'off' },
      { name: 'nothing known yet', runners: [], sessions: [], text: 'Checking…', tone: 'plain' },
      { name: 'an action in flight', runners: [connected], sessions: [live], busy: true, text: 'Working…', tone: 'plain' },
    ];
    for (const c of cases) {
      const record = c.record ? { state: c.record, checkedAt: NOW - 30_000 } : undefined;
      const line = cardStatus(host('a'), c.runners, c.sessions, record, NOW, c.busy ?? false);
      expect(line, c.name).toEqual({ text: c.text, tone: c.tone });
    }
  });

  it("names the host's default tool when its runner is connected", () => {
    expect(cardStatus(host('a', 'gemini'), [connected], [], undefined, NOW, false).text).toBe('Gemini CLI ready');
  });

  it("reads a connected machine's line from its stored scan, not from the runner", () => {
    const cases: { name: string; defaultTool?: string; scan: Record<string, string> | null; text: string; tone: string }[] = [
      { name: 'not installed', scan: { claude: 'absent' }, text: 'Claude Code not installed', tone: 'warn' },
      { name: 'missing from the scan', scan: { codex: 'ready' }, text: 'Claude Code not installed', tone: 'warn' },
      { name: 'signed out', scan: { claude: 'needs_auth' }, text: 'Claude Code needs sign-in', tone: 'warn' },
      { name: 'sign-in unconfirmed still launches', scan: { claude: 'auth_unknown' }, text: 'Claude Code ready', tone: 'good' },
      { name: 'the default tool, not the first', defaultTool: 'gemini', scan: { claude: 'ready', gemini: 'broken' }, text: 'Gemini CLI not working', tone: 'warn' },
      { name: 'no scan yet', scan: null, text: 'Connected · tools not checked yet', tone: 'plain' },
    ];
    for (const c of cases) {
      expect(cardStatus(host('a', c.defaultTool, c.scan), [connected], [], undefined, NOW, false), c.name).toEqual({ text: c.text, tone: c.tone });
    }
  });
});

describe('order of cards', () => {
  it('puts working and online machines first, unknown next, offline last, stably', () => {
    const hosts = ['off', 'unknown1', 'a', 'on', 'unknown2'].map((id) => host(id));
    const records = { off: { state: 'offline' as const, checkedAt: NOW }, on: { state: 'online' as const, checkedAt: NOW } };
    expect(orderHosts(hosts, [connected], [], records).map((h) => h.id)).toEqual(['a', 'on', 'unknown1', 'unknown2', 'off']);
  });

  it('shows hosts paired with a managed VM only as VM cards', () => {
    const vm: VmInstance = { id: 'v', hostId: 'b', state: 'running', editor: 'claude', tier: 't' };
    const managed: Host = { ...host('c'), metadata: { managedVm: true } };
    expect(plainHosts([host('a'), host('b'), managed], [vm]).map((h) => h.id)).toEqual(['a']);
  });
});

describe('import tile', () => {
  it('counts the configuration hosts not yet added', () => {
    const config = ['a', 'x', 'y'].map((alias) => ({ alias, hostname: alias, port: 22 }));
    expect(unimportedHosts(config, [host('a')]).map((h) => h.alias)).toEqual(['x', 'y']);
    expect(importTileText(1)).toEqual({ text: '1 more host from your config', action: 'import it' });
    expect(importTileText(2)).toEqual({ text: '2 more hosts from your config', action: 'import both' });
    expect(importTileText(5)).toEqual({ text: '5 more hosts from your config', action: 'import all' });
  });
});

describe('install notice', () => {
  it('summarises what happened per tool, failing when one failed', () => {
    const answer = {
      results: [
        { tool: 'claude', ok: true, result: { installed: true } },
        { tool: 'codex', ok: true, result: { installed: false } },
        { tool: 'qwen', ok: false },
      ],
    };
    expect(installNotice('box', answer)).toEqual({ text: 'box: 1 installed · 1 already present · 1 failed (qwen)', ok: false });
    expect(installNotice('box', { results: [] })).toEqual({ text: 'box: nothing to install', ok: true });
    expect(installNotice('box', { results: [{ tool: 'codex', ok: false, error: { code: 'install_failed', message: 'Installing OpenAI Codex CLI failed: npm ERR! EACCES' } }] })).toEqual({
      text: 'box: 1 failed (codex) — Installing OpenAI Codex CLI failed: npm ERR! EACCES', ok: false,
    });
    expect(installNotice('box', { results: [{ tool: 'codex', ok: true, result: { installed: false } }] })).toEqual({
      text: 'box: 1 already present', ok: true,
    });
  });
});
