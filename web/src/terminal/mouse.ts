// Whether the far end asked for SGR mouse reports, and which modifier makes a press select locally.

export interface SgrMouseWatcher {
  scan(bytes: Uint8Array): void;
  active(): boolean;
  reset(): void;
}

// Watches only the tail "1006" followed by "h" or "l", so a combined mode list such as tmux sends counts
// too, and a replay full of historical switches ends on the current one. The tail survives chunk borders.
export function createSgrMouseWatcher(): SgrMouseWatcher {
  const last = [0, 0, 0, 0];
  let on = false;
  return {
    scan(bytes: Uint8Array): void {
      for (const byte of bytes) {
        if (last[0] === 0x31 && last[1] === 0x30 && last[2] === 0x30 && last[3] === 0x36) {
          if (byte === 0x68) on = true;
          else if (byte === 0x6c) on = false;
        }
        last.shift();
        last.push(byte);
      }
    },
    active: () => on,
    reset(): void {
      on = false;
      last.fill(0);
    },
  };
}

export interface PressModifiers {
  button: number;
  altKey: boolean;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export function selectionForceKey(press: PressModifiers, mac: boolean): 'altKey' | 'shiftKey' | null {
  if (press.button !== 0 || press.ctrlKey || press.metaKey) return null;
  return mac ? 'altKey' : 'shiftKey';
}

export function isMacPlatform(userAgent: string): boolean {
  return /Mac|iPhone|iPad|iPod/.test(userAgent);
}
