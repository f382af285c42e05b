import { describe, expect, it } from 'vitest';
import { languageFor, loadLanguage } from './languages';

describe('language by file name', () => {
  it.each([
    ['/a/x.ts', 'typescript'], ['/a/x.mts', 'typescript'], ['/a/x.cts', 'typescript'], ['/a/x.tsx', 'tsx'],
    ['/a/x.js', 'javascript'], ['/a/x.mjs', 'javascript'], ['/a/x.cjs', 'javascript'], ['/a/x.jsx', 'jsx'],
    ['/a/x.json', 'json'], ['/a/x.jsonc', 'json'], ['/a/README.md', 'markdown'], ['/a/x.markdown', 'markdown'],
    ['/a/x.py', 'python'], ['/a/x.yaml', 'yaml'], ['/a/x.yml', 'yaml'], ['/a/.env.local', 'dotenv'], ['/a/prod.env', 'dotenv'],
    ['/a/Notes.MD', 'plain'], ['/a/Makefile', 'plain'], ['/a/x.toString', 'plain'], ['/a/x.constructor', 'plain'],
    ['/a.d/file', 'plain'], ['/a/.envrc', 'plain'],
  ])('%s is %s', (path, id) => {
    expect(languageFor(path)).toBe(id);
  });

  it('loads every mode', async () => {
    for (const id of ['dotenv', 'typescript', 'tsx', 'jsx', 'json', 'markdown', 'python', 'yaml', 'plain'] as const) {
      expect(await loadLanguage(id)).toBeDefined();
    }
  });
});
