// Runs the generated probe for real, under dash and bash, against a throwaway home with fake tools.
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildProbeScript } from './probe.js';

let root = '';
let home = '';
let bin = '';

function tool(path: string, body: string) {
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
}

beforeAll(() => {
  root = mkdtempSync(join(tmpdir(), 'mavo-probe-test-'));
  home = join(root, 'home');
  bin = join(root, 'bin');
  mkdirSync(join(home, '.npm-global/bin'), { recursive: true });
  mkdirSync(join(home, '.local/bin'), { recursive: true });
  mkdirSync(join(home, '.claude'), { recursive: true });
  mkdirSync(join(home, '.mavo/env.d'), { recursive: true });
  mkdirSync(join(root, 'opt'), { recursive: true });
  mkdirSync(bin);
  // claude: on the search path through a relative symbolic link; its status JSON carries an account.
  tool(
    join(root, 'opt/claude-real'),
    [
      'case "$1" in',
      '  --version) printf "v=2.0.1 (Claude Code)\\r\\n" ;;',
      '  auth) printf \'\\033[1m{\\n  "loggedIn": true,\\n  "email" :  "person@example.com", "orgName":"Acme \\\\"X\\\\" Inc",\\n "authMethod": "claude.ai"}\\033[0m\\n\' ;;',
      'esac',
    ].join('\n'),
  );
  symlinkSync('../opt/claude-real', join(bin, 'claude'));
  writeFileSync(join(home, '.claude/.credentials.json'), '{"secret":"sk-never-printed"}');
  // codex: only at a known path, off the search path.
  tool(
    join(home, '.npm-global/bin/codex'),
    'case "$1" in --version) echo "codex-cli 0.50.0" ;; login) echo "Logged in using an API key - sk-***"; exit 0 ;; esac',
  );
  // opencode: hangs on --version; lists providers with bullets.
  tool(
    join(bin, 'opencode'),
    [
      'case "$1" in',
      '  --version) sleep 30 ;;',
      '  auth) printf "\\342\\224\\214  Credentials\\n\\342\\224\\202\\n\\342\\227\\217  Anthropic \\033[90mapi\\033[0m  \\n  \\342\\227\\217 OpenAI oauth\\n\\342\\224\\224  2 credentials\\n" ;;',
      'esac',
    ].join('\n'),
  );
  // gemini: a megabyte on one line, over several writes.
  tool(join(home, '.local/bin/gemini'), 'head -c 1048576 /dev/zero | tr "\\000" "x"; echo');
  writeFileSync(join(home, '.mavo/env.d/gemini.env'), 'GEMINI_API_KEY=abc\n');
  // A retired tool on the search path never shows.
  tool(join(bin, 'cursor-agent'), 'echo cursor 1.0');
});

afterAll(() => {
  if (root) rmSync(root, { recursive: true, force: true });
});

function runProbe(shell: string, opts: { path?: string; script?: string } = {}) {
  const script = opts.script ?? buildProbeScript({ timeoutSeconds: 2 });
  const started = Date.now();
  const r = spawnSync(shell, ['-s'], {
    input: script,
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
    timeout: 60_000,
    env: {
      HOME: home,
      PATH: opts.path ?? `${bin}:/usr/bin:/bin`,
      SHELL: '/bin/bash',
      OPENAI_API_KEY: '',
      GEMINI_API_KEY: 'secret-gemini-value',
    },
  });
  const lines = r.stdout.split('\n').filter((l) => l !== '');
  const records = lines.map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)] as const);
  const get = (k: string) => records.filter(([key]) => key === k).map(([, v]) => v);
  return { r, lines, records, get, seconds: (Date.now() - started) / 1000 };
}

// A directory with only the utilities the probe needs, without timeout/gtimeout, to exercise the watchdog.
function bareUtilities(): string {
  const dir = join(root, 'bare');
  if (existsSync(dir)) return dir;
  mkdirSync(dir);
  for (const u of ['sed', 'tr', 'dd', 'mktemp', 'rm', 'cat', 'readlink', 'dirname', 'uname', 'sleep', 'head', 'mkdir']) {
    const found = execFileSync('sh', ['-c', `command -v ${u}`], { encoding: 'utf8' }).trim();
    symlinkSync(found, join(dir, u));
  }
  return dir;
}

describe.each([
  ['/bin/dash', 'timeout'],
  ['/bin/bash', 'timeout'],
  ['/bin/dash', 'watchdog'],
])('probe under %s with %s', (shell, limiter) => {
  const run = () => runProbe(shell, limiter === 'watchdog' ? { path: `${bin}:${bareUtilities()}` } : {});
  let p: ReturnType<typeof runProbe>;
  beforeAll(() => {
    p = run();
  }, 60_000);

  it('prints the header records first and probe.complete last', () => {
    expect(p.r.status).toBe(0);
    expect(p.lines.slice(0, 6).map((l) => l.split('=')[0])).toEqual([
      'probe.version',
      'host.os',
      'host.arch',
      'host.shell',
      'host.home',
      'host.tmux',
    ]);
    expect(p.get('host.home')).toEqual([home]);
    expect(p.lines[p.lines.length - 1]).toBe('probe.complete=1');
  });

  it('keeps tool records in catalogue order and never shows retired tools', () => {
    const order = p.records.map(([k]) => k.split('.')[0]).filter((k) => !['probe', 'host', 'env'].includes(k));
    const firsts = order.filter((k, i) => order.indexOf(k) === i);
    expect(firsts).toEqual(['claude', 'codex', 'opencode', 'gemini', 'qwen']);
    expect(p.r.stdout).not.toContain('cursor');
  });

  it('reports claude on the search path with its link resolved and the account redacted', () => {
    expect(p.get('claude.on_path')).toEqual(['true']);
    expect(p.get('claude.path')).toEqual([join(bin, 'claude')]);
    expect(p.get('claude.real_path')).toEqual([`${bin}/../opt/claude-real`]);
    expect(p.get('claude.version_raw')).toEqual(['v=2.0.1 (Claude Code)']);
    expect(p.get('claude.credential_store')).toEqual(['present']);
    expect(p.get('claude.auth_status')).toEqual(['0']);
    const auth = p.get('claude.auth_json')[0];
    expect(auth).toContain('"email": "[redacted]"');
    expect(auth).toContain('"orgName": "[redacted]"');
    expect(auth).not.toContain('example.com');
    expect(auth).not.toContain('Acme');
    expect(auth).not.toContain('\u001b');
    expect(p.r.stdout).not.toContain('sk-never-printed');
  });

  it('finds codex only at its known path', () => {
    expect(p.get('codex.on_path')).toEqual(['false']);
    expect(p.get('codex.found')).toEqual(['true']);
    expect(p.get('codex.auth_text')[0]).toContain('Logged in using an API key');
  });

  it('stops the tool that hangs and still reads its sign-in', () => {
    expect(p.get('opencode.version_status')[0]).not.toBe('0');
    expect(p.get('opencode.provider')).toEqual(['Anthropic api', 'OpenAI oauth']);
    expect(p.get('opencode.auth_summary')).toEqual(['2']);
    expect(p.seconds).toBeLessThan(20);
  });

  it('caps the megabyte to 8192 bytes on one line and reports the env file', () => {
    expect(p.get('gemini.on_path')).toEqual(['false']);
    expect(p.get('gemini.version_raw')[0]).toHaveLength(8192);
    expect(p.get('gemini.config')).toEqual([join(home, '.mavo/env.d/gemini.env')]);
  });

  it('reports qwen as not found, set variables by name only', () => {
    expect(p.get('qwen.found')).toEqual(['false']);
    expect(p.get('qwen.on_path')).toEqual([]);
    expect(p.get('env.present')).toEqual(['GEMINI_API_KEY']);
    expect(p.r.stdout).not.toContain('secret-gemini-value');
  });
});

describe('buildProbeScript options', () => {
  it('keeps the account with includeAccount and runs codex doctor only when deep', () => {
    const plain = buildProbeScript();
    expect(plain).toContain('MAVO_T=10');
    expect(plain).toContain('[redacted]');
    expect(plain).not.toContain('doctor');
    const deep = buildProbeScript({ includeAccount: true, deep: true, timeoutSeconds: 3 });
    expect(deep).toContain('MAVO_T=3');
    expect(deep).not.toContain('[redacted]');
    expect(deep).toContain('codex.doctor');
  });
});
