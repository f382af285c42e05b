import { describe, expect, it } from 'vitest';
import { ApiError, errorText, errorTextWithGuidance, installerReport, machineErrorText, UNREACHABLE_TEXT } from './errors';

describe('readable form of machine messages', () => {
  const cases: { name: string; input: string; want: string }[] = [
    { name: 'only command lines', input: 'ssh -o BatchMode=yes host\nsh -lc "echo hi"', want: 'The machine reported an error.' },
    { name: 'command failed preamble', input: 'Command failed: ssh host true\nPermission denied (publickey).', want: 'Permission denied (publickey).' },
    { name: 'repeated line shown once', input: 'Host key verification failed.\nHost key verification failed.', want: 'Host key verification failed.' },
    {
      name: 'OpenSSH complaint with program name and colon survives',
      input: 'ssh: connect to host 10.0.0.5 port 22: Connection refused',
      want: 'ssh: connect to host 10.0.0.5 port 22: Connection refused',
    },
    { name: 'capitalised word is not a command', input: 'Git repository not found at /srv/app.', want: 'Git repository not found at /srv/app.' },
    { name: 'prompted sudo command', input: '$ sudo apt-get install -y tmux\nE: Unable to locate package', want: 'E: Unable to locate package' },
    { name: 'scaffolding without a starter', input: 'cd /tmp && make\nmake: *** No targets.', want: 'make: *** No targets.' },
    { name: 'stderr redirection', input: 'foo 2>/dev/null\nreal error', want: 'real error' },
    { name: 'pipe into a shell', input: 'fetch https://x | sh\nreal error', want: 'real error' },
    { name: 'starter without invocation syntax stays', input: 'npm not found', want: 'npm not found' },
    {
      name: 'sentence quoting a command is dropped, bare name keeps without backticks',
      input: 'Install `tmux` first. Then run `sudo apt install tmux` on the machine. Try again.',
      want: 'Install tmux first. Try again.',
    },
    { name: 'blank lines and spacing', input: '  first  \n\n  second  ', want: 'first second' },
    { name: 'ssh-keygen is a starter', input: 'ssh-keygen -t ed25519\nkey failed', want: 'key failed' },
    { name: 'a catalogued tool is a starter', input: 'kiro-cli chat --trust-all-tools\nboom', want: 'boom' },
    { name: 'url after a starter', input: 'curl https://example.com\nboom', want: 'boom' },
  ];
  it.each(cases)('$name', ({ input, want }) => {
    expect(machineErrorText(input)).toBe(want);
  });

  it('bounds long messages at 300 characters', () => {
    const long = 'word '.repeat(80).trim();
    const out = machineErrorText(long);
    expect(out.length).toBeLessThanOrEqual(300);
    expect(out.endsWith('…')).toBe(true);
    expect(out.slice(0, -1)).toBe(long.slice(0, 299).trimEnd());
    expect(machineErrorText('x'.repeat(300))).toBe('x'.repeat(300));
  });
});

describe('errorText', () => {
  it.each([
    ['Failed to fetch'],
    ['Load failed'],
    ['NetworkError when attempting to fetch resource.'],
  ])('turns the transport failure "%s" into one sentence', (message) => {
    expect(errorText(new TypeError(message))).toBe(UNREACHABLE_TEXT);
  });

  it('reads other errors and thrown values through the readable form', () => {
    expect(errorText(new Error('ssh host -p 22\nNo route to host'))).toBe('No route to host');
    expect(errorText('plain text')).toBe('plain text');
    expect(errorText(new TypeError('x is not a function'))).toBe('x is not a function');
  });

  it('adds guidance only for an ApiError that has it', () => {
    expect(errorTextWithGuidance(new ApiError('Denied.', 'denied', 403, 'Sign in again.'))).toBe('Denied. Sign in again.');
    expect(errorTextWithGuidance(new ApiError('Denied.', 'denied', 403))).toBe('Denied.');
    expect(errorTextWithGuidance(new TypeError('Failed to fetch'))).toBe(UNREACHABLE_TEXT);
  });
});

describe("a failed installer's report", () => {
  const failed = (details?: Record<string, unknown>) => new ApiError('Installing x failed', 'install_failed', 502, undefined, details);
  it.each([
    { name: 'lines and status', caught: failed({ output: 'step 1\n\nnpm ERR! EACCES  \n', exitStatus: 243 }), want: { lines: ['step 1', 'npm ERR! EACCES'], exitStatus: 243 } },
    { name: 'a list of lines', caught: failed({ lastLines: ['a', 7, 'b'] }), want: { lines: ['a', 'b'], exitStatus: null } },
    { name: 'only the last twelve', caught: failed({ output: Array.from({ length: 20 }, (_, i) => `l${i}`).join('\n') }), want: { lines: Array.from({ length: 12 }, (_, i) => `l${i + 8}`), exitStatus: null } },
    { name: 'a status that is not a number', caught: failed({ exitStatus: '1' }), want: null },
    { name: 'no details', caught: failed(), want: null },
    { name: 'not an API error', caught: new Error('x'), want: null },
  ])('$name', ({ caught, want }) => {
    expect(installerReport(caught)).toEqual(want);
  });
});
