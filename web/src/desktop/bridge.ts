// The one door to the desktop shell. Everything that talks to the shell (commands, events, notifications,
// dialogs, restart) goes through here; in a plain browser the bridge is absent and callers ask isDesktop().

type Unlisten = () => void;

interface DesktopBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten> | void;
  // How the shell's platform names this computer and its secret store; absent on the Mac shell.
  platform?: { computer?: unknown; keyring?: unknown };
}

declare global {
  interface Window {
    mavoDesktop?: DesktopBridge;
  }
}

function bridge(): DesktopBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  const candidate = window.mavoDesktop;
  return candidate && typeof candidate.invoke === 'function' ? candidate : undefined;
}

export function isDesktop(): boolean {
  return bridge() !== undefined;
}

// Rejects with an Error carrying the shell's one error text.
export async function invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) throw new Error('The desktop app is not available here.');
  try {
    return (await b.invoke(name, args ?? {})) as T;
  } catch (caught) {
    if (caught instanceof Error) throw caught;
    throw new Error(typeof caught === 'string' ? caught : String(caught));
  }
}

// Subscribes to a shell event; the answer ends the subscription whether the shell answers it at once or later.
export function listen(event: string, handler: (payload: unknown) => void): Unlisten {
  const b = bridge();
  if (!b) return () => {};
  let stopped = false;
  let stop: Unlisten | undefined;
  const answer = b.listen(event, (payload) => {
    if (!stopped) handler(payload);
  });
  if (typeof answer === 'function') stop = answer;
  else if (answer && typeof (answer as Promise<Unlisten>).then === 'function') {
    void (answer as Promise<Unlisten>).then(
      (fn) => {
        if (stopped) fn();
        else stop = fn;
      },
      () => {},
    );
  }
  return () => {
    stopped = true;
    stop?.();
  };
}

export interface PlatformTexts {
  computer: string; // "this Mac", "this computer"
  keyring: string; // "the Keychain", "the system keyring"
}

const MAC_TEXTS: PlatformTexts = { computer: 'this Mac', keyring: 'the Keychain' };

// The platform's own words when the shell gives them, the Mac's otherwise; never guessed from the browser.
export function platformTexts(): PlatformTexts {
  const given = bridge()?.platform;
  if (given && typeof given.computer === 'string' && typeof given.keyring === 'string')
    return { computer: given.computer, keyring: given.keyring };
  return MAC_TEXTS;
}

// Plug-in operations of the shell (notifications, restart), named here once.
export const desktopNotifications = {
  granted: () => invoke<boolean>('notification_permission_granted'),
  request: () => invoke<string>('notification_request_permission'),
  show: (title: string, body: string) => invoke<void>('notification_show', { title, body }),
};

export function restartDesktop(): Promise<void> {
  return invoke<void>('process_restart');
}

export function openFileDialog(options: { title?: string; directory?: string } = {}): Promise<string | null> {
  return invoke<string | null>('dialog_open', options);
}
