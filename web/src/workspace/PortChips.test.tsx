import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';

const createForward = vi.fn();
const deleteForward = vi.fn();
vi.mock('../api/client', () => ({ api: { createForward: (...a: unknown[]) => createForward(...a), deleteForward: (...a: unknown[]) => deleteForward(...a) } }));
const { PortChips, PORT_RANGE_ERROR } = await import('./PortChips');

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe('PortChips', () => {
  it('forwards, reports the new list and opens the loopback address', async () => {
    const onChanged = vi.fn();
    const opened = vi.spyOn(window, 'open').mockImplementation(() => null);
    createForward.mockResolvedValue({ remotePort: 3000, localPort: 3001 });
    render(<PortChips hostId="h1" listening={[3000]} forwards={[{ remotePort: 8080, localPort: 8080 }]} onChanged={onChanged} />);
    fireEvent.click(screen.getByRole('button', { name: 'Forward port 3000 from this machine' }));
    await waitFor(() => expect(onChanged).toHaveBeenCalled());
    expect(createForward).toHaveBeenCalledWith('h1', 3000);
    expect(onChanged).toHaveBeenCalledWith([{ remotePort: 8080, localPort: 8080 }, { remotePort: 3000, localPort: 3001 }]);
    expect(opened).toHaveBeenCalledWith('http://127.0.0.1:3001/', '_blank', 'noopener,noreferrer');
  });

  it('shows a failed create and gives the chip back', async () => {
    createForward.mockRejectedValue(new ApiError('ssh: connect to host box port 22: Connection refused', 'forward_failed', 502));
    const onChanged = vi.fn();
    render(<PortChips hostId="h1" listening={[3000]} forwards={[]} onChanged={onChanged} />);
    fireEvent.click(screen.getByRole('button', { name: 'Forward port 3000 from this machine' }));
    await screen.findByText(/Connection refused/);
    expect((screen.getByRole('button', { name: 'Forward port 3000 from this machine' }) as HTMLButtonElement).disabled).toBe(false);
    expect(onChanged).not.toHaveBeenCalled();
  });

  it('checks the number field and keeps Escape from the workspace', () => {
    const outer = vi.fn();
    window.addEventListener('keydown', outer);
    render(<PortChips hostId="h1" listening={[]} forwards={[]} onChanged={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Forward a port by number' }));
    const field = screen.getByRole('textbox', { name: 'Port to forward' });
    fireEvent.change(field, { target: { value: '70000' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.getByText(PORT_RANGE_ERROR)).toBeTruthy();
    expect(createForward).not.toHaveBeenCalled();
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.queryByRole('textbox', { name: 'Port to forward' })).toBeNull();
    const escapes = outer.mock.calls.map(([e]) => e as KeyboardEvent).filter((e) => e.key === 'Escape');
    expect(escapes.every((e) => e.defaultPrevented)).toBe(true);
    window.removeEventListener('keydown', outer);
  });

  it('stops a forward with its close button', async () => {
    deleteForward.mockResolvedValue({});
    const onChanged = vi.fn();
    render(<PortChips hostId="h1" listening={[]} forwards={[{ remotePort: 5173, localPort: 5173 }]} onChanged={onChanged} />);
    fireEvent.click(screen.getByRole('button', { name: 'Stop forwarding port 5173' }));
    await waitFor(() => expect(onChanged).toHaveBeenCalledWith([]));
    expect(deleteForward).toHaveBeenCalledWith('h1', 5173);
  });
});
