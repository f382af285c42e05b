import { describe, expect, it } from 'vitest';
import type { Host, Runner, Session } from '../api/types';
import { defaultAgent, loadEnabledAgents } from './agents';
import { agentPlan, SHELL_COMMAND_LINE, terminalPlan } from './plans';
import { chipLabel, chipPorts, parsePort, portFieldText } from './PortChips';
import { menuPosition } from './NewTabMenu';
import {
  adoptSessions, closeQuestion, elapsedLabel, removeTab, restoreTabs, shortcutHint, shortenHome, tabLamp, tabTitle,
  tmuxName, unboundLive, type TabState, type WorkspaceTab,
} from './tabs';
import { workspaceKeyAction } from './Workspace';

const runner: Runner = { id: 'r1', hostId: 'h1', status: 'connected' };
const host = (metadata: Host['metadata'] = {}): Host => ({ id: 'h1', alias: 'box', hostname: 'box', port: 22, metadata });
const session = (id: string, adapter: string, extra: Partial<Session> = {}): Session => ({
  id, hostId: 'h1', runnerId: 'r1', adapter, name: id, status: 'running', ...extra,
});

describe('tab restoration', () => {
  it.each([
    ['nothing stored', null, null],
    ['not JSON', '{', null],
    ['not a list', '{"tabs":{}}', null],
    ['only a withdrawn tool', '{"tabs":[{"id":"a","kind":"agent","adapter":"aider"}]}', null],
    ['a tab without id', '{"tabs":[{"kind":"terminal"}]}', null],
  ])('%s restores nothing', (_name, raw, expected) => {
    expect(restoreTabs(raw)).toBe(expected);
  });

  it('keeps valid tabs and falls back to the first when the active one went', () => {
    const raw = JSON.stringify({
      tabs: [
        { id: 'a', kind: 'agent', adapter: 'aider' },
        { id: 'b', kind: 'terminal', sessionId: 'session_1' },
        { id: 'c', kind: 'agent', adapter: 'codex' },
        { id: 'd', kind: 'editor', sessionId: 7 },
        { id: 'e', kind: 'browser' },
      ],
      activeTabId: 'a',
    });
    expect(restoreTabs(raw)).toEqual({
      tabs: [
        { id: 'b', kind: 'terminal', sessionId: 'session_1' },
        { id: 'c', kind: 'agent', adapter: 'codex' },
        { id: 'd', kind: 'editor' },
      ],
      activeTabId: 'b',
    });
    expect(restoreTabs(JSON.stringify({ tabs: [{ id: 'x', kind: 'editor' }, { id: 'y', kind: 'terminal' }], activeTabId: 'y' }))?.activeTabId).toBe('y');
  });
});

describe('enabled agents and the default', () => {
  it.each([
    [null, ['claude', 'codex', 'opencode', 'gemini', 'qwen']],
    ['"codex"', ['claude', 'codex', 'opencode', 'gemini', 'qwen']],
    ['["aider"]', ['claude', 'codex', 'opencode', 'gemini', 'qwen']],
    ['["gemini","codex","gemini","aider"]', ['gemini', 'codex']],
  ])('%s loads as %j', (raw, expected) => {
    expect(loadEnabledAgents(raw)).toEqual(expected);
  });
  it('takes the machine default only when enabled', () => {
    expect(defaultAgent(['gemini', 'codex'], 'codex')).toBe('codex');
    expect(defaultAgent(['gemini', 'codex'], 'claude')).toBe('gemini');
  });
});

describe('tab titles and lamps', () => {
  const tabs: WorkspaceTab[] = [
    { id: '1', kind: 'agent', adapter: 'claude' },
    { id: '2', kind: 'terminal' },
    { id: '3', kind: 'agent', adapter: 'claude' },
    { id: '4', kind: 'editor' },
    { id: '5', kind: 'agent', adapter: 'codex' },
  ];
  it('numbers agent tabs of the same tool by position among them', () => {
    expect(tabs.map((t) => tabTitle(t, tabs, 'claude'))).toEqual([
      'Claude Code 1', 'Terminal', 'Claude Code 2', 'Editor', 'OpenAI Codex CLI',
    ]);
    const rest = tabs.filter((t) => t.id !== '1');
    expect(tabTitle(rest[1], rest, 'claude')).toBe('Claude Code');
  });
  it.each([
    ['waiting_input', 'attention'],
    ['waiting_approval', 'attention'],
    ['failed', 'amber'],
    ['completed', null],
    ['stopped', null],
    ['thinking', 'green'],
  ] as const)('%s lights %s', (status, lamp) => {
    expect(tabLamp(tabs[0], session('s', 'claude', { status }))).toBe(lamp);
  });
  it('lights nothing for terminal tabs or tabs without a session', () => {
    expect(tabLamp(tabs[1], session('s', 'shell'))).toBeNull();
    expect(tabLamp(tabs[0], undefined)).toBeNull();
  });
});

describe('adoption', () => {
  const state: TabState = {
    tabs: [
      { id: 'a', kind: 'agent', adapter: 'claude' },
      { id: 'b', kind: 'agent', adapter: 'claude' },
      { id: 'c', kind: 'agent', adapter: 'codex', sessionId: 'bound' },
    ],
    activeTabId: 'a',
  };
  it('binds the most recent live sessions of the same tool in tab order, skipping dismissed ones', () => {
    const live = [session('new', 'claude'), session('old', 'claude'), session('dismissed', 'codex'), session('bound', 'codex')];
    const next = adoptSessions(state, live, new Set());
    expect(next.tabs.map((t) => t.sessionId)).toEqual(['new', 'old', 'bound']);
    const without = adoptSessions(state, live, new Set(['new']));
    expect(without.tabs.map((t) => t.sessionId)).toEqual(['old', undefined, 'bound']);
    expect(unboundLive(without, live).map((s) => s.id)).toEqual(['new', 'dismissed']);
  });
  it('answers the same state when nothing changes', () => {
    expect(adoptSessions(state, [], new Set())).toBe(state);
  });
});

describe('closing and the strip', () => {
  const state: TabState = { tabs: [{ id: 'a', kind: 'editor' }, { id: 'b', kind: 'terminal' }, { id: 'c', kind: 'editor' }], activeTabId: 'b' };
  it('activates the tab to the left, or the new first', () => {
    expect(removeTab(state, 'b').activeTabId).toBe('a');
    expect(removeTab({ ...state, activeTabId: 'a' }, 'a').activeTabId).toBe('b');
    expect(removeTab(state, 'c').activeTabId).toBe('b');
  });
  it('asks about the right subject', () => {
    expect(closeQuestion({ id: 't', kind: 'terminal' }, 'Terminal', 'box')).toBe(
      'Close this tab and stop this terminal session? Everything it is running on box will be terminated.',
    );
    expect(closeQuestion({ id: 'a', kind: 'agent', adapter: 'claude' }, 'Claude Code 2', 'box')).toBe(
      'Close this tab and stop the Claude Code 2 agent? Everything it is running on box will be terminated.',
    );
  });
  it.each([[1, '⌘1 · ⌘T new tab'], [3, '⌘1–3 · ⌘T new tab'], [12, '⌘1–9 · ⌘T new tab']])('%i tabs hint %s', (n, hint) => {
    expect(shortcutHint(n)).toBe(hint);
  });
  it.each([
    { style: { mac: false, browser: false }, n: 3, hint: 'Ctrl+1–3 · Ctrl+T new tab' },
    { style: { mac: false, browser: true }, n: 2, hint: 'Alt+Shift+1–2 · Alt+Shift+N new tab' },
    { style: { mac: true, browser: true }, n: 1, hint: '⌥⇧1 · ⌥⇧N new tab' },
  ])('hint in $style', ({ style, n, hint }) => {
    expect(shortcutHint(n, style)).toBe(hint);
  });
  it('reads the shortcuts of each platform, and leaves the browser its own', () => {
    const k = { metaKey: false, ctrlKey: false, altKey: false, shiftKey: false };
    const linux = { mac: false, browser: false };
    const mac = { mac: true, browser: false };
    const browser = { mac: false, browser: true };
    const macBrowser = { mac: true, browser: true };
    const cases = [
      { e: { ...k, ctrlKey: true, key: 't' }, style: linux, want: { kind: 'menu' } },
      { e: { ...k, ctrlKey: true, key: '3' }, style: linux, want: { kind: 'tab', index: 2 } },
      { e: { ...k, ctrlKey: true, key: '0' }, style: linux, want: null },
      { e: { ...k, ctrlKey: true, shiftKey: true, key: 't' }, style: linux, want: null },
      { e: { ...k, key: 't' }, style: linux, want: null },
      { e: { ...k, metaKey: true, key: 't' }, style: mac, want: { kind: 'menu' } },
      { e: { ...k, ctrlKey: true, key: 't' }, style: mac, want: null },
      { e: { ...k, ctrlKey: true, key: 't' }, style: browser, want: null },
      { e: { ...k, ctrlKey: true, key: '1' }, style: browser, want: null },
      { e: { ...k, altKey: true, shiftKey: true, key: 'N', code: 'KeyN' }, style: browser, want: { kind: 'menu' } },
      { e: { ...k, altKey: true, shiftKey: true, key: '#', code: 'Digit3' }, style: browser, want: { kind: 'tab', index: 2 } },
      { e: { ...k, altKey: true, shiftKey: true, key: '˜', code: 'KeyN' }, style: macBrowser, want: { kind: 'menu' } },
      { e: { ...k, metaKey: true, key: '2' }, style: macBrowser, want: null },
    ];
    for (const c of cases) expect(workspaceKeyAction(c.e, c.style), JSON.stringify(c)).toEqual(c.want);
  });
  it('places the menu inside the window', () => {
    expect(menuPosition({ left: 2, bottom: 40 }, 1280)).toEqual({ left: 8, top: 46 });
    expect(menuPosition({ left: 1200, bottom: 40 }, 1280)).toEqual({ left: 1032, top: 46 });
  });
});

describe('terminal pane lines', () => {
  it('names the tmux session as the runner does', () => {
    expect(tmuxName('session_0123456789ab')).toBe('mavo-01234567');
  });
  const now = Date.parse('2026-01-10T12:00:00Z');
  it.each([
    ['2026-01-06T06:00:00Z', '4d 6h'],
    ['2026-01-10T05:48:00Z', '6h 12m'],
    ['2026-01-10T11:48:00Z', '12m'],
    ['2026-01-10T11:59:19Z', '41s'],
    ['not a time', ''],
    ['2026-01-11T00:00:00Z', ''],
  ])('started %s reads %s', (startedAt, label) => {
    expect(elapsedLabel(startedAt, now)).toBe(label);
  });
  it('shortens the home directory', () => {
    expect(shortenHome('/home/ana/src/app', '/home/ana')).toBe('~/src/app');
    expect(shortenHome('/home/ana', '/home/ana/')).toBe('~');
    expect(shortenHome('/home/anabel', '/home/ana')).toBe('/home/anabel');
  });
});

describe('launch plans', () => {
  const ready = { host: { os: 'linux', architecture: 'x86_64' }, tools: [{ id: 'claude', displayName: 'Claude Code', readiness: 'auth_unknown' as const }] };
  it('blocks in order: runner, tool, directory', () => {
    const base = { scan: ready, adapter: 'claude', title: 'Claude Code', tmux: true };
    expect(agentPlan({ ...base, host: host(), runner: undefined })).toMatchObject({ blocked: expect.stringContaining('still connecting on box') });
    expect(agentPlan({ ...base, adapter: 'codex', host: host(), runner })).toEqual({ ok: false, blocked: 'OpenAI Codex CLI is not ready on box.' });
    expect(agentPlan({ ...base, host: host(), runner })).toMatchObject({ blocked: expect.stringContaining('detecting the working directory on box') });
    const plan = agentPlan({ ...base, host: host({ repositories: ['/srv/app'], homeDirectory: '/home/a' }), runner });
    expect(plan).toEqual({
      ok: true,
      input: {
        runnerId: 'r1', hostId: 'h1', adapter: 'claude', cwd: '/srv/app', name: 'Claude Code on box', prompt: '', objective: '',
        permissionPreset: 'development', tmux: true,
      },
    });
  });
  it('starts shells in the home directory only, never a repository', () => {
    expect(terminalPlan({ host: host({ repositories: ['/srv/app'] }), runner, tmux: false }).ok).toBe(false);
    expect(terminalPlan({ host: host({ homeDirectory: '/home/a' }), runner, tmux: false })).toEqual({
      ok: true,
      input: {
        runnerId: 'r1', hostId: 'h1', adapter: 'shell', command: 'sh', args: ['-c', SHELL_COMMAND_LINE], cwd: '/home/a',
        name: 'Terminal on box', env: { TERM: 'xterm-256color' }, permissionPreset: 'development', tmux: false,
      },
    });
    expect(SHELL_COMMAND_LINE).toBe('exec "${SHELL:-/bin/bash}" -il');
  });
});

describe('port chips', () => {
  it('lists reported and forwarded ports once, ascending', () => {
    expect(chipPorts([8080, 3000], [{ remotePort: 5173, localPort: 5173 }])).toEqual([3000, 5173, 8080]);
    expect(chipPorts([3000], [{ remotePort: 3000, localPort: 3001 }])).toEqual([3000]);
  });
  it('labels a moved port with an arrow', () => {
    expect(chipLabel(5173, { remotePort: 5173, localPort: 5173 })).toBe(':5173');
    expect(chipLabel(3000, { remotePort: 3000, localPort: 3001 })).toBe(':3000 → :3001');
    expect(chipLabel(3000, undefined)).toBe(':3000');
  });
  it.each([
    ['0', null], ['70000', null], ['65535', 65535], [' 8080 ', 8080], ['', null], ['1', 1],
  ])('parses %j as %s', (text, port) => {
    expect(parsePort(text)).toBe(port);
  });
  it('keeps only five digits', () => {
    expect(portFieldText('80a80')).toBe('8080');
    expect(portFieldText('123456')).toBe('12345');
    expect(portFieldText('abc')).toBe('');
  });
});
