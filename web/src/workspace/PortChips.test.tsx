import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';

const createForward = vi.fn();
const deleteForward = vi.fn();
vi.mock('../api/client', () => ({ api: { createForward: (...a: unknown[]) => createForward(...a), deleteForward: (...a: unknown[]) => deleteForward(...a) } }));
const { PortChips, PORT_RANGE_ERROR, chipCapacity, chipPorts, collapseChips, foldedLabel } = await import('./PortChips');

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

describe('chips that do not fit', () => {
  const ten = [3000, 3001, 4000, 5173, 5432, 6379, 8000, 8080, 8678, 9229];

  it.each([
    { name: 'all fit', ports: [3000, 8080], forwards: [], capacity: 2, shown: [3000, 8080], folded: [] },
    { name: 'ten ports in room for four: three and a menu', ports: ten, forwards: [], capacity: 4, shown: [3000, 3001, 4000], folded: [5173, 5432, 6379, 8000, 8080, 8678, 9229] },
    { name: 'forwarded ports stay in sight', ports: ten, forwards: [{ remotePort: 9229, localPort: 9229 }], capacity: 3, shown: [3000, 9229], folded: [3001, 4000, 5173, 5432, 6379, 8000, 8080, 8678] },
    { name: 'a remapped forward takes two slots', ports: [3000, 3001, 8080], forwards: [{ remotePort: 8080, localPort: 18080 }], capacity: 3, shown: [8080], folded: [3000, 3001] },
    { name: 'no room: everything in the menu', ports: [3000, 3001], forwards: [], capacity: 0, shown: [], folded: [3000, 3001] },
  ])('$name', ({ ports, forwards, capacity, shown, folded }) => {
    expect(collapseChips(ports, forwards, capacity)).toEqual({ shown, folded });
  });

  it('gives tabs most of the strip at every width', () => {
    const cases = [
      { strip: 360, tabs: 140, want: 0 },
      { strip: 1000, tabs: 560, want: 2 },
      { strip: 1000, tabs: 140, want: 7 },
      { strip: 1640, tabs: 800, want: 9 },
      { strip: 2300, tabs: 0, want: 17 },
    ];
    for (const c of cases) expect(chipCapacity(c.strip, c.tabs), JSON.stringify(c)).toBe(c.want);
    expect(foldedLabel(7)).toBe('7 ports');
  });

  it("hides the control plane's own port unless it is forwarded", () => {
    expect(chipPorts([3000, 8678], [], new Set([8678]))).toEqual([3000]);
    expect(chipPorts([3000, 8678], [{ remotePort: 8678, localPort: 18678 }], new Set([8678]))).toEqual([3000, 8678]);
  });

  it('folds the rest into one menu that still forwards', async () => {
    createForward.mockResolvedValue({ remotePort: 9229, localPort: 9229 });
    vi.spyOn(window, 'open').mockImplementation(() => null);
    render(<PortChips hostId="h1" listening={ten} forwards={[]} onChanged={vi.fn()} capacity={4} />);
    expect(screen.getAllByRole('button', { name: /^Forward port \d+ from this machine$/ })).toHaveLength(3);
    fireEvent.click(screen.getByRole('button', { name: /7 ports/ }));
    const menu = screen.getByRole('menu', { name: 'More ports' });
    fireEvent.click(within(menu).getByRole('button', { name: 'Forward port 9229 from this machine' }));
    await waitFor(() => expect(createForward).toHaveBeenCalledWith('h1', 9229));
  });
});
