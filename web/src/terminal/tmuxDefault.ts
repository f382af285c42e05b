// The stored choice of wrapping new sessions in tmux: on unless it reads exactly "off".
import { KEYS, readKey, writeKey } from '../state/storage';

export function loadTmuxDefault(): boolean {
  return readKey(KEYS.tmuxSessions) !== 'off';
}

export function saveTmuxDefault(enabled: boolean): void {
  writeKey(KEYS.tmuxSessions, enabled ? 'on' : 'off');
}
