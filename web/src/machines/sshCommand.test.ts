import { describe, expect, it } from 'vitest';
import { parseSshCommand, parseSshCommands } from './sshCommand';

describe('parseSshCommand', () => {
  it.each([
    ['ssh ubuntu@203.0.113.7', { user: 'ubuntu', hostname: '203.0.113.7' }],
    ['ssh -p 2222 me@box', { user: 'me', hostname: 'box', port: 2222 }],
    ['ssh -p2222 me@box', { user: 'me', hostname: 'box', port: 2222 }],
    ['ssh -p 70000 me@box', { user: 'me', hostname: 'box' }],
    ['ssh -i ~/.ssh/id_work -l admin box.example.com',
      { user: 'admin', hostname: 'box.example.com', identityFileName: 'id_work', identityFilePath: '~/.ssh/id_work' }],
    ['ssh -J jump@bastion dev@10.0.0.5', { user: 'dev', hostname: '10.0.0.5', proxyJump: 'jump@bastion' }],
    ['ssh -o Port=2201 -o user=ops -o IDENTITYFILE=/k/key -o ProxyJump=j -o HostName=h alias',
      { port: 2201, user: 'ops', identityFileName: 'key', identityFilePath: '/k/key', proxyJump: 'j', hostname: 'alias' }],
    ['ssh -o HostName=real.example', { hostname: 'real.example' }],
    ['ssh -o StrictHostKeyChecking=no -v -A me@box', { user: 'me', hostname: 'box' }],
    ['ssh me@[::1]:2200', { user: 'me', hostname: '::1', port: 2200 }],
    ['ssh me@fe80::1:2', { user: 'me', hostname: 'fe80::1:2' }],
    ['ssh me@box:2022', { user: 'me', hostname: 'box', port: 2022 }],
    ['ssh ssh://me@box:2022/path', { user: 'me', hostname: 'box', port: 2022 }],
    ['ssh a@b@box', { user: 'a@b', hostname: 'box' }],
    ['ssh me@box uptime -a', { user: 'me', hostname: 'box' }],
    // A cloud console's copy: typographic quotes around the key, a zero-width space in the host.
    ['ssh -i \u201Ckey.pem\u201D ubuntu@ec2\u200B-1.example.com',
      { identityFileName: 'key.pem', identityFilePath: 'key.pem', user: 'ubuntu', hostname: 'ec2-1.example.com' }],
    ['devbox', { hostname: 'devbox' }],
  ])('%s', (text, expected) => {
    expect(parseSshCommand(text)).toEqual(expected);
  });

  it.each(['', '   ', 'ssh', 'ssh -v', '\u200B'])('recognises nothing in %j', (text) => {
    expect(parseSshCommand(text)).toBeNull();
  });
});

describe('parseSshCommands', () => {
  it('reads five console lines behind prompts and list markers, and skips a note line', () => {
    const paste = [
      '1. $ ssh a@one.example',
      '- user@laptop:~$ ssh b@two.example',
      '* PS C:\\Users\\me> ssh c@three.example',
      'C:\\Users\\me> ssh d@four.example',
      'cd ~/projects',
      '% sudo ssh -p 2200 e@five.example',
    ].join('\n');
    const entries = parseSshCommands(paste);
    expect(entries.map((e) => e.parsed.hostname)).toEqual([
      'one.example', 'two.example', 'three.example', 'four.example', 'five.example',
    ]);
    expect(entries[4]).toEqual({ parsed: { user: 'e', hostname: 'five.example', port: 2200 }, raw: 'ssh -p 2200 e@five.example' });
  });

  it('keeps one of two identical commands and two routes through different jump hosts', () => {
    const entries = parseSshCommands(
      'ssh a@box\nssh a@BOX\nssh -J j1 a@box\nssh -J j2 a@box\nssh -p 22 a@box',
    );
    expect(entries.map((e) => e.raw)).toEqual(['ssh a@box', 'ssh -J j1 a@box', 'ssh -J j2 a@box']);
  });

  it('fills the form from one bare word, and ignores it among several lines', () => {
    expect(parseSshCommands('devbox')).toEqual([{ parsed: { hostname: 'devbox' }, raw: 'devbox' }]);
    expect(parseSshCommands('devbox\nssh a@one.example\nssh a@two.example').map((e) => e.parsed.hostname))
      .toEqual(['one.example', 'two.example']);
  });

  it('tells a command from prose', () => {
    const entries = parseSshCommands('ssh into the box\nssh dev-box\nssh me@box.example ls /\nssh box.example uptime');
    expect(entries.map((e) => e.parsed.hostname)).toEqual(['dev-box', 'box.example', 'box.example']);
  });

  it('splits at && and ;, joins continued lines and drops private keys', () => {
    const paste = [
      'ssh a@one.example && ssh b@two.example; ssh c@three.example',
      'ssh -p 2201 \\',
      '   d@four.example',
      '-----BEGIN OPENSSH PRIVATE KEY-----',
      'ssh e@secret.example',
      '-----END OPENSSH PRIVATE KEY-----',
    ].join('\n');
    const entries = parseSshCommands(paste);
    expect(entries.map((e) => e.parsed.hostname)).toEqual(['one.example', 'two.example', 'three.example', 'four.example']);
    expect(entries[3].parsed.port).toBe(2201);
  });

  it('answers nothing for an empty paste', () => {
    expect(parseSshCommands(' \n\n ')).toEqual([]);
  });
});
