// Display names of the offered coding tools, for places that name a session's tool.
const DISPLAY_NAMES: Record<string, string> = {
  claude: 'Claude Code',
  codex: 'OpenAI Codex CLI',
  opencode: 'OpenCode',
  gemini: 'Gemini CLI',
  qwen: 'Qwen Code',
};

export function toolDisplayName(adapter: string): string {
  return DISPLAY_NAMES[adapter] ?? adapter;
}
