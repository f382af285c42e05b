// The platform's words and keys: ⌘ and "this Mac" on macOS, Ctrl and "this computer" elsewhere, and shortcuts
// a browser tab can actually receive (a browser keeps Ctrl/⌘+T, +W and +1–9 for its own tabs).
import { isDesktop, platformTexts } from '../desktop/bridge';

export interface KeyStyle {
  mac: boolean;
  // In a browser tab, not the desktop shell.
  browser: boolean;
}

interface NavigatorLike {
  platform?: string;
  userAgent?: string;
  userAgentData?: { platform?: string };
}

export function isMacNavigator(nav: NavigatorLike | undefined): boolean {
  if (!nav) return false;
  const hinted = nav.userAgentData?.platform;
  if (typeof hinted === 'string' && hinted !== '') return hinted === 'macOS';
  return /Mac|iPhone|iPad/.test(nav.platform || nav.userAgent || '');
}

export function currentKeyStyle(): KeyStyle {
  const nav = typeof navigator === 'undefined' ? undefined : (navigator as NavigatorLike);
  return { mac: isMacNavigator(nav), browser: !isDesktop() };
}

type Modifier = 'mod' | 'alt' | 'shift';

// Mac order and symbols (⌥⇧⌘), or the words elsewhere (Ctrl+Alt+Shift+).
export function chord(style: KeyStyle, modifiers: Modifier[], key: string): string {
  if (style.mac) {
    const symbols = [modifiers.includes('alt') ? '⌥' : '', modifiers.includes('shift') ? '⇧' : '', modifiers.includes('mod') ? '⌘' : ''];
    return `${symbols.join('')}${key}`;
  }
  const words = [modifiers.includes('mod') ? 'Ctrl+' : '', modifiers.includes('alt') ? 'Alt+' : '', modifiers.includes('shift') ? 'Shift+' : ''];
  return `${words.join('')}${key}`;
}

// The chord that opens the new-tab menu and the one that shows tab n; in a browser both move to Alt+Shift.
function tabModifiers(style: KeyStyle): Modifier[] {
  return style.browser ? ['alt', 'shift'] : ['mod'];
}

export function newTabKey(style: KeyStyle): string {
  return chord(style, tabModifiers(style), style.browser ? 'N' : 'T');
}

export function tabKey(style: KeyStyle, n: number): string {
  return chord(style, tabModifiers(style), String(n));
}

export function tabRangeKey(style: KeyStyle, count: number): string {
  const last = Math.min(Math.max(count, 1), 9);
  return last > 1 ? `${tabKey(style, 1)}–${last}` : tabKey(style, 1);
}

// Control-B stays with the terminal (tmux's prefix); the Super key of other systems rarely reaches a page.
export function railKey(style: KeyStyle): string {
  return style.mac ? chord(style, ['mod'], 'B') : chord(style, ['alt', 'shift'], 'B');
}

export function addMachineKey(style: KeyStyle): string {
  return style.browser ? chord(style, ['alt', 'shift'], 'A') : chord(style, ['mod', 'shift'], 'A');
}

export interface KeyLike {
  key: string;
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

// The key's own letter or digit: Option and Shift change `key` on a Mac ("˜", "#"), not `code`.
function baseKey(e: KeyLike): string {
  const code = e.code ?? '';
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  return e.key.toLowerCase();
}

function modOnly(style: KeyStyle, e: KeyLike): boolean {
  const mod = style.mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  return mod && !e.altKey && !e.shiftKey;
}

function altShiftOnly(e: KeyLike): boolean {
  return e.altKey && e.shiftKey && !e.metaKey && !e.ctrlKey;
}

export function workspaceKeyAction(e: KeyLike, style: KeyStyle = currentKeyStyle()):
  { kind: 'menu' } | { kind: 'tab'; index: number } | null {
  const key = baseKey(e);
  if (style.browser ? !altShiftOnly(e) : !modOnly(style, e)) return null;
  if (key === (style.browser ? 'n' : 't')) return { kind: 'menu' };
  if (/^[1-9]$/.test(key)) return { kind: 'tab', index: Number(key) - 1 };
  return null;
}

export function shellKeyAction(
  e: KeyLike,
  selected: boolean,
  adding: boolean,
  style: KeyStyle = currentKeyStyle(),
): 'add' | 'toggleRail' | 'escape' | null {
  const key = baseKey(e);
  const modShift = (style.mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey) && e.shiftKey && !e.altKey;
  if (key === 'a' && (modShift || altShiftOnly(e))) return 'add';
  const rail = style.mac ? e.metaKey && !e.ctrlKey && !e.shiftKey && !e.altKey : altShiftOnly(e);
  if (rail && key === 'b') return selected ? 'toggleRail' : null;
  if (e.key === 'Escape' && !adding) return 'escape';
  return null;
}

// "this Mac" on a Mac, the shell's own words in the desktop app, "this computer" otherwise.
export function thisComputer(style: KeyStyle = currentKeyStyle()): string {
  if (!style.browser) return platformTexts().computer;
  return style.mac ? 'this Mac' : 'this computer';
}

export function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}
