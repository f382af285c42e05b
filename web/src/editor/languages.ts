// Which language mode a file gets, by its name alone; each mode is its own chunk, fetched on first use.
import type { Extension } from '@codemirror/state';
import { baseName, isEnvFile } from './dotenv';

export type LanguageId = 'dotenv' | 'typescript' | 'tsx' | 'javascript' | 'jsx' | 'json' | 'markdown' | 'python' | 'yaml' | 'plain';

const BY_EXTENSION = new Map<string, LanguageId>(Object.entries({
  ts: 'typescript', mts: 'typescript', cts: 'typescript', tsx: 'tsx',
  js: 'javascript', mjs: 'javascript', cjs: 'javascript', jsx: 'jsx',
  json: 'json', jsonc: 'json', md: 'markdown', markdown: 'markdown', py: 'python', yaml: 'yaml', yml: 'yaml',
}) as [string, LanguageId][]);

// Compared exactly, so Notes.MD is plain text: better unhighlighted than mis-highlighted.
export function languageFor(path: string): LanguageId {
  if (isEnvFile(path)) return 'dotenv';
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  if (dot < 0) return 'plain';
  return BY_EXTENSION.get(name.slice(dot + 1)) ?? 'plain';
}

export async function loadLanguage(id: LanguageId): Promise<Extension> {
  switch (id) {
    case 'dotenv':
      return (await import('./dotenvMode')).dotenvLanguage;
    case 'typescript':
    case 'tsx':
    case 'javascript':
    case 'jsx': {
      const { javascript } = await import('@codemirror/lang-javascript');
      return javascript({ typescript: id === 'typescript' || id === 'tsx', jsx: id === 'tsx' || id === 'jsx' });
    }
    case 'json':
      return (await import('@codemirror/lang-json')).json();
    case 'markdown':
      return (await import('@codemirror/lang-markdown')).markdown();
    case 'python':
      return (await import('@codemirror/lang-python')).python();
    case 'yaml':
      return (await import('@codemirror/lang-yaml')).yaml();
    default:
      return [];
  }
}
