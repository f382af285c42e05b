// The widget's look: the terminal palette and font of the dark shell.
import type { ITerminalOptions } from '@xterm/xterm';

export const TERMINAL_THEME = {
  background: '#15181a',
  foreground: '#c7cbcd',
  cursor: '#c7cbcd',
  cursorAccent: '#15181a',
  selectionBackground: '#333a3e',
  black: '#232729',
  red: '#e8837b',
  green: '#7bd9a0',
  yellow: '#e8a13c',
  blue: '#7e9dec',
  magenta: '#c79ad6',
  cyan: '#79c9c2',
  white: '#c7cbcd',
  brightBlack: '#5c6165',
  brightRed: '#f0a09a',
  brightGreen: '#57d98b',
  brightYellow: '#f0bc72',
  brightBlue: '#9db4f1',
  brightMagenta: '#d6b3e2',
  brightCyan: '#98d8d2',
  brightWhite: '#e9eaea',
};

export const TERMINAL_OPTIONS: ITerminalOptions = {
  cursorBlink: true,
  fontSize: 11.5,
  lineHeight: 1.3,
  fontFamily: '"Martian Mono", "SF Mono", ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
  scrollback: 10_000,
  macOptionClickForcesSelection: true,
  altClickMovesCursor: false,
  theme: TERMINAL_THEME,
};
