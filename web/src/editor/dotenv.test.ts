import { describe, expect, it } from 'vitest';
import {
  appendEnvEntry, isEnvFile, looksSensitive, parseDotenv, serialiseDotenv, setEnvValue, type EnvEntry, type EnvLine,
} from './dotenv';

const only = (text: string): EnvLine => {
  const lines = parseDotenv(text);
  expect(lines).toHaveLength(1);
  return lines[0];
};

describe('dotenv line forms', () => {
  // written: what serialising the untouched line gives; the same text unless the form is one that compacts.
  const cases: { name: string; line: string; entry?: Partial<EnvEntry>; written?: string }[] = [
    { name: 'bare', line: 'KEY=value', entry: { key: 'KEY', value: 'value', raw: 'value', quote: '' } },
    { name: 'empty', line: 'KEY=', entry: { value: '', raw: '', trailer: '' } },
    { name: 'dotted key', line: 'app.port_1=80', entry: { key: 'app.port_1', value: '80' } },
    { name: 'double quoted', line: 'KEY="a b"', entry: { value: 'a b', raw: 'a b', quote: '"' } },
    { name: 'double quoted escapes', line: 'KEY="l1\\nl2\\t\\"q\\" \\\\ \\x"',
      entry: { value: 'l1\nl2\t"q" \\ \\x', raw: 'l1\\nl2\\t\\"q\\" \\\\ \\x' } },
    { name: 'double quoted trailing backslash pair', line: 'KEY="a\\\\"', entry: { value: 'a\\' } },
    { name: 'single quoted keeps backslashes', line: "KEY='a\\nb'", entry: { value: 'a\\nb', quote: "'" } },
    { name: 'quoted with comment', line: 'KEY="v" # note', entry: { value: 'v', trailer: ' # note' } },
    { name: 'quoted with text after', line: "KEY='v'tail", entry: { value: 'v', trailer: 'tail' } },
    { name: 'bare with comment', line: 'KEY=value # note', entry: { value: 'value', raw: 'value', trailer: ' # note' } },
    { name: 'bare with tab comment', line: 'KEY=value\t\t#note', entry: { value: 'value', trailer: '\t\t#note' } },
    { name: 'hash inside a value', line: 'PASSWORD=a#b', entry: { value: 'a#b', trailer: '' } },
    { name: 'bare value with inner space', line: 'KEY=a b', entry: { value: 'a b' } },
    { name: 'exported', line: 'export KEY=1', entry: { key: 'KEY', exported: true } },
    { name: 'indented', line: '  \tKEY=1', entry: { indent: '  \t', value: '1' } },
    { name: 'key named export', line: 'export=1', entry: { key: 'export', exported: false } },
    { name: 'spaces around =', line: 'KEY = value', entry: { value: 'value' }, written: 'KEY=value' },
    { name: 'extra space after export', line: 'export   KEY=1', entry: { exported: true }, written: 'export KEY=1' },
    { name: 'trailing whitespace', line: 'KEY=value  ', entry: { value: 'value' }, written: 'KEY=value' },
    { name: 'comment', line: '# a comment' },
    { name: 'blank', line: '' },
    { name: 'whitespace only', line: '   ' },
    { name: 'unterminated double quote', line: 'KEY="abc' },
    { name: 'unterminated single quote', line: "KEY='abc" },
    { name: 'escaped closing quote only', line: 'KEY="abc\\"' },
    { name: 'carriage return ending', line: 'KEY=value\r' },
    { name: 'no equals', line: 'just text' },
    { name: 'key starting with a digit', line: '1KEY=x' },
    { name: 'non-ascii value', line: 'GREETING=grüß dich', entry: { value: 'grüß dich' } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const line = only(c.line);
      if (c.entry) {
        expect(line.kind).toBe('entry');
        expect(line).toMatchObject(c.entry);
      } else {
        expect(line).toEqual({ kind: 'raw', text: c.line });
      }
      expect(serialiseDotenv([line])).toBe(c.written ?? c.line);
    });
  }

  it('a whole file of every exact form comes back byte for byte', () => {
    const text = cases.filter((c) => c.written === undefined).map((c) => c.line).join('\n') + '\n';
    expect(serialiseDotenv(parseDotenv(text))).toBe(text);
  });
});

describe('editing a value', () => {
  const edit = (line: string, value: string) => serialiseDotenv(setEnvValue(parseDotenv(line), 0, value));
  const cases: [string, string, string][] = [
    ["KEY='old'", 'new', "KEY='new'"],
    ["KEY='old'", "it's", 'KEY="it\'s"'],
    ["KEY='old'", 'a\nb', 'KEY="a\\nb"'],
    ['KEY="old"', 'a"b\\c\r\n\td', 'KEY="a\\"b\\\\c\\r\\n\td"'],
    ['KEY=old', 'new value', 'KEY="new value"'],
    ['KEY=old', '', 'KEY='],
    ['KEY=old # note', '', 'KEY="" # note'],
    ['KEY="old"', '', 'KEY=""'],
    ['KEY=old', 'a#b', 'KEY="a#b"'],
    ['KEY=old', 'plain', 'KEY=plain'],
    ['KEY=old # keep me', 'new', 'KEY=new # keep me'],
    ['  export KEY=old', 'new', '  export KEY=new'],
  ];
  it.each(cases)('%s set to %j writes %s', (line, value, written) => {
    expect(edit(line, value)).toBe(written);
  });

  it('touches only its own line, and the decoded value reads back', () => {
    const text = '# top\nA=1 # one\nexport B="x\\ty"\nC=old\r\nD=old\n  E=\'q\'\n';
    const lines = parseDotenv(text);
    const edited = serialiseDotenv(setEnvValue(lines, 4, 'new #1'));
    const before = text.split('\n');
    const after = edited.split('\n');
    expect(after).toHaveLength(before.length);
    after.forEach((line, i) => (i === 4 ? expect(line).toBe('D="new #1"') : expect(line).toBe(before[i])));
    expect((parseDotenv(edited)[4] as EnvEntry).value).toBe('new #1');
  });

  it('rewrites a line with spaces around = in the compact form once another entry is edited', () => {
    const lines = parseDotenv('A = 1\nB=2');
    const edited = setEnvValue(lines, 1, '3');
    // Untouched entries keep their raw text; only the layout around "=" is not kept.
    expect(serialiseDotenv(edited)).toBe('A=1\nB=3');
  });

  it('ignores an index that is not an entry', () => {
    const lines = parseDotenv('# c\nA=1');
    expect(setEnvValue(lines, 0, 'x')).toBe(lines);
  });
});

describe('appending an entry', () => {
  const cases: [string, string][] = [
    ['', 'NEW=\n'],
    ['A=1\n', 'A=1\nNEW=\n'],
    ['A=1', 'A=1\nNEW=\n'],
    ['A=1\n\n', 'A=1\n\nNEW=\n'],
    ['A=1\n   ', 'A=1\nNEW=\n'],
  ];
  it.each(cases)('to %j gives %j', (text, written) => {
    expect(serialiseDotenv(appendEnvEntry(parseDotenv(text), 'NEW'))).toBe(written);
  });
  it('repeated additions leave exactly one line feed at the end', () => {
    let lines = parseDotenv('A=1\n');
    lines = appendEnvEntry(appendEnvEntry(lines, 'B'), 'C');
    expect(serialiseDotenv(lines)).toBe('A=1\nB=\nC=\n');
  });
});

describe('names', () => {
  it.each([
    ['/a/.env', true], ['/a/.env.local', true], ['/a/prod.env', true], ['/a/env', false], ['/a/.envrc', false],
    ['.env', true], ['/a/.env/x', false],
  ])('%s is a dotenv file: %s', (path, expected) => {
    expect(isEnvFile(path as string)).toBe(expected);
  });
  it.each([
    ['OPENAI_API_KEY', true], ['db_password', true], ['Sentry_Dsn', true], ['PG_CONNECTION_STRING', true], ['oauth_id', true],
    ['PORT', false], ['NODE_ENV', false],
  ])('%s looks sensitive: %s', (key, expected) => {
    expect(looksSensitive(key as string)).toBe(expected);
  });
});

describe('any value survives being written and read back', () => {
  // A small deterministic generator over the characters that matter to quoting.
  let seed = 20;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const alphabet = ['a', 'Z', '0', ' ', '\t', '#', '=', '"', "'", '\\', 'n', '\n', '\r', 'é', '$'];
  const randomValue = () => Array.from({ length: Math.floor(next() * 8) }, () => alphabet[Math.floor(next() * alphabet.length)]).join('');

  it.each(['KEY=old', "KEY='old'", 'KEY="old"', 'KEY=old # note', 'export KEY="old" # note'])('starting from %s', (line) => {
    for (let i = 0; i < 300; i++) {
      const value = randomValue();
      const text = `A=1\n${line}\nB=2\n`;
      const written = serialiseDotenv(setEnvValue(parseDotenv(text), 1, value));
      const lines = parseDotenv(written);
      expect(lines).toHaveLength(4);
      expect(lines[1]).toMatchObject({ kind: 'entry', key: 'KEY', value });
      expect(serialiseDotenv(lines)).toBe(written);
    }
  });
});
