import { describe, expect, it } from 'vitest';
import { branding, defaultControlPlanePort, protocolVersion } from '@mavo/config';
import { allToolIds, retiredToolDefinitions, runnerPathDirs, toolDefinitions, toolEnvFile, toolIds } from '@mavo/toolchain-detect';

describe('shared packages as the interface sees them', () => {
  it('offers five tools in catalogue order and keeps the retired ones nameable', () => {
    expect(toolIds).toEqual(['claude', 'codex', 'opencode', 'gemini', 'qwen']);
    expect(toolDefinitions.map((t) => t.id)).toEqual(['claude', 'codex', 'opencode', 'gemini', 'qwen']);
    expect(allToolIds).toEqual(['claude', 'codex', 'opencode', 'cursor', 'gemini', 'copilot', 'aider', 'qwen', 'grok', 'muse', 'kiro', 'kimi']);
    expect(retiredToolDefinitions.map((t) => t.id)).toEqual(['cursor', 'copilot', 'aider', 'grok', 'muse', 'kiro', 'kimi']);
  });
  it('mirrors the runner constants', () => {
    expect(runnerPathDirs).toEqual(['.local/bin', '.npm-global/bin', '.opencode/bin', '.claude/local', '.kimi-code/bin']);
    expect(toolEnvFile('claude')).toBe('.mavo/env.d/claude.env');
    expect(protocolVersion).toBe('1.0');
    expect(defaultControlPlanePort).toBe(8678);
    expect(branding.productName).toBe('Mavo');
  });
});
