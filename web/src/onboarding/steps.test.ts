import { afterEach, describe, expect, it } from 'vitest';
import type { AwsStatus, ToolReadiness, ToolchainScan } from '../api/types';
import { KEYS, readKey } from '../state/storage';
import {
  agentCards, agentStamp, finishBlocked, machinesFooter, makeDefault, mergeRescan, moreHostsLine, previousStep, railLabel,
  railPosition, saveEnabledAgents, showsLaunchHalf, visibleSteps,
} from './steps';

afterEach(() => localStorage.clear());

const aws = (manageable: boolean, connected = false): AwsStatus => ({
  connected, manageable, state: connected ? 'ok' : 'disconnected', profile: 'dev', region: 'eu-west-1', accountId: '1',
});
const scan = (tools: Record<string, ToolReadiness>, versions: Record<string, string> = {}): ToolchainScan => ({
  host: { os: 'linux', architecture: 'x86_64' },
  tools: Object.entries(tools).map(([id, readiness]) => ({ id, displayName: id, readiness, version: versions[id] })),
});

describe('visible steps', () => {
  it('shows the cloud step only where the account can be managed, GitHub unless unavailable', () => {
    const cases: [Parameters<typeof visibleSteps>[0], string[]][] = [
      [{ aws: null, githubUnavailable: true, github: null }, ['name', 'agents', 'ssh']],
      [{ aws: aws(false), githubUnavailable: false, github: null }, ['github', 'name', 'agents', 'ssh']],
      [{ aws: aws(true), githubUnavailable: false, github: null }, ['cloud', 'github', 'name', 'agents', 'ssh']],
      [{ aws: null, githubUnavailable: false, github: { connected: false, login: '', stale: false, deviceFlowAvailable: false } }, ['name', 'agents', 'ssh']],
      [{ aws: null, githubUnavailable: false, github: { connected: true, login: 'me', stale: false, deviceFlowAvailable: false } }, ['github', 'name', 'agents', 'ssh']],
    ];
    for (const [input, steps] of cases) expect(visibleSteps(input)).toEqual(steps);
  });

  it('goes back to the previous visible step, and to the account from the first where sign-in is required', () => {
    const visible = visibleSteps({ aws: aws(true), githubUnavailable: true, github: null });
    expect(previousStep('name', visible, false)).toBe('cloud');
    expect(previousStep('cloud', visible, false)).toBeNull();
    expect(previousStep('cloud', visible, true)).toBe('account');
  });

  it('marks a hidden current step at the next visible one', () => {
    const visible = ['name', 'agents', 'ssh'] as const;
    expect(railPosition('cloud', [...visible])).toBe(0);
    expect(railPosition('agents', [...visible])).toBe(1);
  });
});

describe('rail labels', () => {
  const facts = { aws: null, cloudDeclined: false, github: null, githubSkipped: false, name: 'Ada Lovelace', selectedNames: ['Claude Code', 'Codex'] };
  it('says what each step holds', () => {
    expect(railLabel('cloud', 'name', { ...facts, aws: aws(true, true) })).toBe('AWS · dev');
    expect(railLabel('cloud', 'name', { ...facts, cloudDeclined: true })).toBe('Not now');
    expect(railLabel('cloud', 'cloud', facts)).toBe('Your cloud');
    expect(railLabel('github', 'name', { ...facts, github: { connected: true, login: 'ada', stale: false } })).toBe('GitHub · ada');
    expect(railLabel('github', 'name', { ...facts, githubSkipped: true })).toBe('GitHub · skipped');
    expect(railLabel('name', 'name', facts)).toBe('Your name');
    expect(railLabel('name', 'agents', facts)).toBe('Ada Lovelace');
    expect(railLabel('name', 'agents', { ...facts, name: '  ' })).toBe('Your name');
    expect(railLabel('agents', 'agents', facts)).toBe('Coding agents');
    expect(railLabel('agents', 'ssh', facts)).toBe('Claude Code, Codex');
  });
});

describe('agents', () => {
  it('lists installed tools first and stamps each card', () => {
    const cards = agentCards(scan({ gemini: 'ready', codex: 'needs_auth', claude: 'absent' }, { gemini: '1.2.0' }));
    expect(cards.slice(0, 2).map((c) => c.id)).toEqual(['codex', 'gemini']);
    expect(agentStamp(cards[1].report, true)).toBe('v1.2.0 · default');
    // The readiness line says it already: a stamp never repeats "not installed" or "not signed in".
    expect(agentStamp(cards[0].report, false)).toBe('');
    expect(agentStamp(undefined, false)).toBe('');
    expect(agentStamp(undefined, true)).toBe('default');
  });

  it('a rescan adds a newly installed tool without dropping or reordering the choices', () => {
    const before = scan({ claude: 'ready', codex: 'ready' });
    const after = scan({ claude: 'ready', codex: 'ready', gemini: 'ready' });
    expect(mergeRescan(['codex', 'qwen', 'claude'], before, after)).toEqual(['codex', 'qwen', 'claude', 'gemini']);
    // a tool that is gone leaves; one deliberately picked although absent stays
    expect(mergeRescan(['codex', 'qwen'], before, scan({ claude: 'ready' }))).toEqual(['qwen']);
  });

  it('setting a default moves it to the front', () => {
    expect(makeDefault(['a', 'b', 'c'], 'c')).toEqual(['c', 'a', 'b']);
  });

  it('stores enabled agents without duplicates or unknown ids, and all of them when none is left', () => {
    expect(saveEnabledAgents(['codex', 'nope', 'codex', 'claude'])).toEqual(['codex', 'claude']);
    expect(JSON.parse(readKey(KEYS.enabledAgents)!)).toEqual(['codex', 'claude']);
    expect(saveEnabledAgents(['nope']).length).toBeGreaterThan(2);
  });
});

describe('first machine step', () => {
  it('shows the launch half only when a launch can work', () => {
    expect(showsLaunchHalf('auto', true, aws(true, true))).toBe(true);
    expect(showsLaunchHalf('auto', true, aws(true, false))).toBe(false);
    expect(showsLaunchHalf('auto', false, aws(true, true))).toBe(false);
    expect(showsLaunchHalf('vm', true, null)).toBe(true);
    expect(showsLaunchHalf('own', true, aws(true, true))).toBe(false);
  });

  it('blocks finishing with nothing found and no machine, except where the scan is local', () => {
    expect(finishBlocked(false, [], 0)).toBe(true);
    expect(finishBlocked(false, [], 1)).toBe(false);
    expect(finishBlocked(true, [], 0)).toBe(false);
    expect(machinesFooter(true, [], 0, false)).toBe('Add at least one machine to finish');
    const found = [{ alias: 'a', hostname: 'a', port: 22 }, { alias: 'b', hostname: 'b', port: 22 }];
    expect(machinesFooter(false, found, 3, false)).toBe('2 hosts · 3 keys');
    expect(machinesFooter(false, found, 3, true)).toBe('2 hosts found');
    expect(machinesFooter(false, null, 0, false)).toBe('');
    expect(machinesFooter(false, [], 0, false, 1)).toBe('1 machine ready');
    expect(moreHostsLine(6)).toBeNull();
    expect(moreHostsLine(9)).toBe('+ 3 more from your config');
  });
});
