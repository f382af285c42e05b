import { describe, expect, it, vi } from 'vitest';
import { awsBannerText } from './MainArea';
import { adoptFragmentToken } from './fragmentToken';
import { shellKeyAction } from './useShellKeys';

describe('page shortcuts', () => {
  const MAC_DESKTOP = { mac: true, browser: false };
  const LINUX_DESKTOP = { mac: false, browser: false };
  const key = (k: string, mods: Partial<Record<'metaKey' | 'ctrlKey' | 'shiftKey' | 'altKey', boolean>> & { code?: string } = {}) => ({
    key: k, metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, ...mods,
  });
  it.each([
    { name: 'Command-Shift-A adds', e: key('A', { metaKey: true, shiftKey: true }), selected: false, adding: false, want: 'add' },
    { name: 'Control-Shift-A adds elsewhere', e: key('a', { ctrlKey: true, shiftKey: true }), selected: true, adding: false, want: 'add', style: LINUX_DESKTOP },
    { name: 'Control-Shift-A is not the Mac chord', e: key('a', { ctrlKey: true, shiftKey: true }), selected: true, adding: false, want: null },
    { name: 'Alt-Shift-A adds in a browser tab', e: key('Å', { altKey: true, shiftKey: true, code: 'KeyA' }), selected: false, adding: false, want: 'add', style: { mac: true, browser: true } },
    { name: 'Alt-Shift-B folds off the Mac', e: key('B', { altKey: true, shiftKey: true, code: 'KeyB' }), selected: true, adding: false, want: 'toggleRail', style: LINUX_DESKTOP },
    { name: 'Command-B folds inside a machine', e: key('b', { metaKey: true }), selected: true, adding: false, want: 'toggleRail' },
    { name: 'Command-B does nothing on the home', e: key('b', { metaKey: true }), selected: false, adding: false, want: null },
    { name: 'Control-B stays with tmux', e: key('b', { ctrlKey: true }), selected: true, adding: false, want: null },
    { name: 'Command-Shift-B is not the fold', e: key('b', { metaKey: true, shiftKey: true }), selected: true, adding: false, want: null },
    { name: 'Escape deselects', e: key('Escape'), selected: true, adding: false, want: 'escape' },
    { name: 'Escape belongs to an open dialog', e: key('Escape'), selected: true, adding: true, want: null },
  ])('$name', ({ e, selected, adding, want, style }) => {
    expect(shellKeyAction(e, selected, adding, style ?? MAC_DESKTOP)).toBe(want);
  });
});

describe('token handed over in the address fragment', () => {
  function session() {
    const map = new Map<string, string>();
    return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
  }

  it('adopts it, keeps it for the tab and strips it from the address', () => {
    const store = session();
    const replace = vi.fn();
    expect(adoptFragmentToken({ hash: '#token=abc%2B1&x=2', pathname: '/', search: '?q=1' }, store, replace)).toBe('abc+1');
    expect(replace).toHaveBeenCalledWith('/?q=1#x=2');
    const again = vi.fn();
    expect(adoptFragmentToken({ hash: '', pathname: '/', search: '' }, store, again)).toBe('abc+1');
    expect(again).not.toHaveBeenCalled();
  });

  it('answers nothing when there is none', () => {
    expect(adoptFragmentToken({ hash: '#other', pathname: '/', search: '' }, session(), vi.fn())).toBeNull();
  });
});

describe('cloud account banner', () => {
  const aws = { connected: true, manageable: true, state: 'expired', profile: '', region: 'eu', accountId: '1' };
  it.each([
    { name: 'healthy', status: { ...aws, state: 'ok' }, want: null },
    { name: 'not connected', status: { ...aws, connected: false }, want: null },
    { name: 'guidance wins', status: { ...aws, guidance: 'Run the SSO login again.' }, want: 'Run the SSO login again.' },
    { name: 'with profile', status: { ...aws, profile: 'dev' }, want: 'Mavo cannot reach your AWS account (dev).' },
    { name: 'without profile', status: aws, want: 'Mavo cannot reach your AWS account.' },
  ])('$name', ({ status, want }) => {
    expect(awsBannerText(status)).toBe(want);
  });
});
