import { describe, expect, it } from 'vitest';
import type { Host } from '../api/types';
import { machineFootLines, ownPorts } from './machineNames';

const host = (id: string, alias: string, hostname: string, extra: Partial<Host> = {}): Host =>
  ({ id, alias, hostname, port: 22, user: null, metadata: {}, ...extra });

describe('telling machines apart', () => {
  it.each([
    {
      name: 'different machines keep the short line',
      hosts: [host('a', 'web', 'web.lan'), host('b', 'db', 'db.lan')],
      want: { a: 'Your host · web.lan', b: 'Your host · db.lan' },
    },
    {
      name: 'two loopback names are the same computer: user, host and port',
      hosts: [host('a', 'localhost', 'localhost', { thisComputer: true, user: 'ada' }), host('b', 'box', '127.0.0.1', { port: 2222, user: 'test' })],
      want: { a: 'This computer · ada@localhost:22', b: 'Your host · test@127.0.0.1:2222' },
    },
    {
      name: 'a repeated alias',
      hosts: [host('a', 'dev', 'one.lan'), host('b', 'dev', 'two.lan', { port: 2200 })],
      want: { a: 'Your host · one.lan:22', b: 'Your host · two.lan:2200' },
    },
    {
      name: 'this computer alone',
      hosts: [host('a', 'localhost', 'localhost', { thisComputer: true })],
      want: { a: 'This computer' },
    },
  ])('$name', ({ hosts, want }) => {
    expect(Object.fromEntries(machineFootLines(hosts))).toEqual(want);
  });

  it.each([
    { name: 'this computer', h: host('a', 'me', 'me.lan', { thisComputer: true }), want: [8678, 5173] },
    { name: 'a loopback name', h: host('a', 'me', '127.0.0.1'), want: [8678, 5173] },
    { name: 'another machine', h: host('a', 'web', 'web.lan'), want: [] },
  ])("Mavo's own ports on $name", ({ h, want }) => {
    expect([...ownPorts(h, ['http://127.0.0.1:8678', 'http://localhost:5173', 'not a url'])]).toEqual(want);
  });
});
