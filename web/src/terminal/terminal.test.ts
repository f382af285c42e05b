import { beforeEach, describe, expect, it } from 'vitest';
import { createSgrMouseWatcher, isMacPlatform, selectionForceKey } from './mouse';
import { ReplayMarker, stripCapabilityAnswers } from './replay';
import { cellIndex, createScrollBatcher, wheelLines } from './scroll';
import { loadTmuxDefault, saveTmuxDefault } from './tmuxDefault';

const down = (col: number, row: number) => `\x1b[<65;${col};${row}M`;
const up = (col: number, row: number) => `\x1b[<64;${col};${row}M`;

describe('wheel batching', () => {
  it('spends a 300 px fling on 15 px cells two reports a frame', () => {
    const batcher = createScrollBatcher(2, () => 40);
    batcher.add(wheelLines({ deltaY: 300, deltaMode: 0 }, 15, 40));
    const frames: string[] = [];
    while (batcher.owes()) frames.push(batcher.take(3, 7));
    expect(frames).toHaveLength(10);
    expect(frames.every((f) => f === down(3, 7).repeat(2))).toBe(true);
    expect(batcher.take(3, 7)).toBe('');
  });

  it('obeys a reversal at once, dropping the backlog', () => {
    const batcher = createScrollBatcher(2, () => 40);
    batcher.add(20);
    batcher.take(1, 1);
    batcher.add(-3);
    expect(batcher.take(1, 1)).toBe(up(1, 1).repeat(2));
    expect(batcher.take(1, 1)).toBe(up(1, 1));
    expect(batcher.owes()).toBe(false);
  });

  it('caps the backlog at one screen, and at one line for an empty grid', () => {
    const cases = [
      { rows: 24, add: 100, owed: 24 },
      { rows: 24, add: -100, owed: 24 },
      { rows: 0, add: 5, owed: 1 },
    ];
    for (const c of cases) {
      const batcher = createScrollBatcher(1000, () => c.rows);
      batcher.add(c.add);
      const reports = batcher.take(1, 1).split('\x1b').length - 1;
      expect(reports, JSON.stringify(c)).toBe(c.owed);
    }
  });

  it('keeps fractions until they add up to a line', () => {
    const batcher = createScrollBatcher(2, () => 24);
    batcher.add(0.6);
    expect(batcher.owes()).toBe(false);
    expect(batcher.take(1, 1)).toBe('');
    batcher.add(0.6);
    expect(batcher.take(2, 2)).toBe(down(2, 2));
    batcher.add(5);
    batcher.reset();
    expect(batcher.owes()).toBe(false);
  });

  it('reads each delta mode', () => {
    expect(wheelLines({ deltaY: 30, deltaMode: 0 }, 15, 40)).toBe(2);
    expect(wheelLines({ deltaY: 3, deltaMode: 1 }, 15, 40)).toBe(3);
    expect(wheelLines({ deltaY: -1, deltaMode: 2 }, 15, 40)).toBe(-40);
  });
});

describe('cellIndex', () => {
  it.each([
    [-3, 80, 1],
    [200.5, 80, 80],
    [0.2, 80, 1],
    [1, 80, 2],
    [79.99, 80, 80],
    [Number.NaN, 80, 1],
  ])('cellIndex(%s, %s) is %s', (offset, limit, cell) => {
    expect(cellIndex(offset, limit)).toBe(cell);
  });
});

describe('SGR mouse watcher', () => {
  const bytes = (text: string) => new TextEncoder().encode(text);
  const cases: { name: string; chunks: string[]; active: boolean }[] = [
    { name: 'a lone switch on', chunks: ['\x1b[?1006h'], active: true },
    { name: 'split across chunks', chunks: ['\x1b[?10', '06h'], active: true },
    { name: 'split one byte before the end', chunks: ['\x1b[?100', '6', 'h'], active: true },
    { name: 'a combined mode list', chunks: ['\x1b[?1000;1006h'], active: true },
    { name: 'on then off', chunks: ['\x1b[?1006h hello \x1b[?1006l'], active: false },
    { name: 'a replay ending on', chunks: ['\x1b[?1006h', '\x1b[?1006l', 'x\x1b[?1006h'], active: true },
    { name: 'another mode', chunks: ['\x1b[?1000h'], active: false },
    { name: 'text 1006 then h', chunks: ['port 1006', 'h'], active: true },
  ];
  it.each(cases)('$name', ({ chunks, active }) => {
    const watcher = createSgrMouseWatcher();
    for (const chunk of chunks) watcher.scan(bytes(chunk));
    expect(watcher.active()).toBe(active);
  });

  it('forgets the carried tail on reset', () => {
    const watcher = createSgrMouseWatcher();
    watcher.scan(bytes('\x1b[?1006h\x1b[?10'));
    watcher.reset();
    expect(watcher.active()).toBe(false);
    watcher.scan(bytes('06h'));
    expect(watcher.active()).toBe(false);
  });
});

describe('capability answers while replaying', () => {
  it.each([
    ['cursor position report', '\x1b[12;40R', ''],
    ['primary device attributes', '\x1b[?62;22c', ''],
    ['secondary device attributes', '\x1b[>0;276;0c', ''],
    ['status report', '\x1b[0n', ''],
    ['colour answer ending in a bell', '\x1b]11;rgb:1515/1818/1a1a\x07', ''],
    ['colour answer ending in ST', '\x1b]10;rgb:c7c7/cbcb/cdcd\x1b\\', ''],
    ['device control string', '\x1bP1$r0m\x1b\\', ''],
    ['typing around answers', 'ls\x1b[1;1R -la\x1b[?1;2c\r', 'ls -la\r'],
    ['arrow keys stay', '\x1b[A\x1b[B', '\x1b[A\x1b[B'],
    ['every occurrence', '\x1b[1;1R\x1b[2;2R\x1b[3;3R', ''],
  ])('%s', (_name, input, output) => {
    expect(stripCapabilityAnswers(input)).toBe(output);
  });

  it('is replaying until marked over, or for two seconds at most', () => {
    let now = 1000;
    const marker = new ReplayMarker(() => now);
    expect(marker.replaying()).toBe(true);
    now += 1999;
    expect(marker.replaying()).toBe(true);
    now += 1;
    expect(marker.replaying()).toBe(false);
    marker.restart();
    expect(marker.replaying()).toBe(true);
    marker.markOver();
    expect(marker.replaying()).toBe(false);
  });
});

describe('selection override', () => {
  const press = { button: 0, altKey: false, shiftKey: false, ctrlKey: false, metaKey: false };
  it.each([
    [press, false, 'shiftKey'],
    [press, true, 'altKey'],
    [{ ...press, ctrlKey: true }, false, null],
    [{ ...press, metaKey: true }, true, null],
    [{ ...press, button: 2 }, false, null],
  ])('%o on mac=%s forces %s', (p, mac, key) => {
    expect(selectionForceKey(p, mac)).toBe(key);
  });
  it('recognises Apple platforms', () => {
    expect(isMacPlatform('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)')).toBe(true);
    expect(isMacPlatform('Mozilla/5.0 (iPad; CPU OS 17_0)')).toBe(true);
    expect(isMacPlatform('Mozilla/5.0 (X11; Linux x86_64)')).toBe(false);
  });
});

describe('tmux default', () => {
  beforeEach(() => localStorage.clear());
  it('is off only for the exact value "off"', () => {
    expect(loadTmuxDefault()).toBe(true);
    for (const [stored, expected] of [['off', false], ['OFF', true], ['on', true], ['', true]] as const) {
      localStorage.setItem('mavo.tmuxSessions', stored);
      expect(loadTmuxDefault(), stored).toBe(expected);
    }
    saveTmuxDefault(false);
    expect(localStorage.getItem('mavo.tmuxSessions')).toBe('off');
    saveTmuxDefault(true);
    expect(localStorage.getItem('mavo.tmuxSessions')).toBe('on');
  });
});
