import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { UpdateNotices } from './UpdateNotices';
import type { InstallPhase, NativeUpdate, UpdateNotice } from './updates';

const update: NativeUpdate = { version: '0.3.0', currentVersion: '0.2.5' };
const native = async (): Promise<UpdateNotice> => ({ kind: 'native', update });

describe('the update notice', () => {
  beforeEach(() => localStorage.clear());
  afterEach(cleanup);

  it('offers the fallback release with its link and forgets it when dismissed', async () => {
    render(<UpdateNotices check={async () => ({ kind: 'fallback', info: { version: '0.4.0', url: 'https://r/0.4.0' } })} />);
    const notice = await screen.findByRole('status');
    expect(notice.textContent).toContain('Update available · v0.4.0');
    expect(screen.getByRole('link', { name: 'Get update' }).getAttribute('href')).toBe('https://r/0.4.0');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss update notice' }));
    expect(screen.queryByRole('status')).toBeNull();
    expect(localStorage.getItem('mavo.updateDismissed')).toBe('0.4.0');
  });

  it('walks through download and install, and shows the failure with the download page', async () => {
    let report: (p: InstallPhase) => void = () => {};
    let reject: (e: Error) => void = () => {};
    const install = (_u: NativeUpdate, onPhase: (p: InstallPhase) => void) =>
      new Promise<void>((_resolve, rej) => {
        report = onPhase;
        reject = rej;
      });
    render(<UpdateNotices check={native} install={install} downloadPage="https://site/download" />);
    expect((await screen.findByRole('status')).textContent).toContain('Update available · v0.3.0');
    fireEvent.click(screen.getByRole('button', { name: 'Update and restart' }));
    expect(screen.getByRole('button', { name: 'Update and restart' })).toHaveProperty('disabled', true);
    expect(screen.queryByRole('button', { name: 'Dismiss update notice' })).toBeNull();
    act(() => report({ phase: 'downloading', received: 2 * 1_048_576, total: 10 * 1_048_576 }));
    expect(screen.getByRole('status').textContent).toContain('Downloading v0.3.0… 2 / 10 MB');
    act(() => report({ phase: 'installing' }));
    expect(screen.getByRole('status').textContent).toContain('Installing v0.3.0…');
    await act(async () => reject(new Error('update refused: signature: made with a different key')));
    expect(screen.getByRole('status').textContent).toContain('Update failed: update refused: signature: made with a different key');
    expect(screen.queryByRole('button', { name: 'Update and restart' })).toBeNull();
    expect(screen.getByRole('link', { name: 'Get update' }).getAttribute('href')).toBe('https://site/download');
    expect(screen.getByRole('button', { name: 'Dismiss update notice' })).toBeTruthy();
  });

  it('shows nothing when no check answers', async () => {
    const { container } = render(<UpdateNotices check={async () => null} />);
    await act(async () => {});
    expect(container.innerHTML).toBe('');
  });
});
