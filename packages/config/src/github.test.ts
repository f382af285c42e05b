import { describe, expect, it } from 'vitest';
import { formatGithubRepository, parseGithubRepository } from './github';

describe('parseGithubRepository', () => {
  const cases: { input: string; want: string | null }[] = [
    { input: 'octo/hello', want: 'octo/hello' },
    { input: '  octo/hello  ', want: 'octo/hello' },
    { input: 'https://github.com/octo/hello', want: 'octo/hello' },
    { input: 'https://www.GitHub.com/octo/hello.git', want: 'octo/hello' },
    { input: 'http://github.com/octo/hello?tab=readme#top', want: 'octo/hello' },
    { input: 'github.com/octo/hello', want: 'octo/hello' },
    { input: 'https://github.com/octo/hello//', want: 'octo/hello' },
    { input: 'https://github.com/octo/hello/pull/42', want: 'octo/hello' },
    { input: 'https://github.com/octo/hello/tree/main/src', want: 'octo/hello' },
    { input: 'git@github.com:octo/hello.git', want: 'octo/hello' },
    { input: 'ssh://git@github.com/octo/hello.GIT', want: 'octo/hello' },
    { input: 'git://github.com/octo/hello', want: 'octo/hello' },
    { input: 'octo/hello.js', want: 'octo/hello.js' },
    { input: '', want: null },
    { input: '   ', want: null },
    { input: 'octo', want: null },
    { input: 'octo/hello/extra', want: null },
    { input: '-octo/hello', want: null },
    { input: 'octo/-hello', want: null },
    { input: 'octo/..', want: null },
    { input: 'https://github.com/octo/..', want: null },
    { input: '.hidden/hello', want: null },
    { input: 'https://github.com/octo', want: null },
    { input: 'https://gitlab.com/octo/hello', want: null },
    { input: 'octo/he llo', want: null },
    { input: `octo/${'a'.repeat(101)}`, want: null },
    { input: `https://github.com/octo/hello?${'x'.repeat(300)}`, want: null },
  ];
  it.each(cases)('$input', ({ input, want }) => {
    const got = parseGithubRepository(input);
    expect(got ? formatGithubRepository(got) : null).toBe(want);
  });
});
