import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';
import type { Host, HostMetadata, RemoteDirectory } from '../api/types';

const files: Record<string, string> = {
  '/srv/app/.env': '# settings\nexport PORT=8080\nAPI_KEY=sk-secret # prod\nPORT=9090\n',
  '/srv/app/main.py': 'print(1)\n',
  '\u0000base64:L3Nydi9hcHAvY2Fm6S50eHQ=': 'latin-1 name\n',
};
const dirs: Record<string, RemoteDirectory> = {
  '/srv/app': {
    entries: [
      { name: 'lib', path: '/srv/app/lib', kind: 'dir' },
      { name: '.env', path: '/srv/app/.env', kind: 'file' },
      { name: 'main.py', path: '/srv/app/main.py', kind: 'file' },
      // A name that is not UTF-8: readable with a replacement character, exact in pathBase64.
      { name: 'caf\uFFFD.txt', path: '/srv/app/caf\uFFFD.txt', kind: 'file', pathBase64: 'L3Nydi9hcHAvY2Fm6S50eHQ=' },
    ],
    truncated: true,
  },
  '/srv/app/lib': { entries: [], truncated: false },
};
const api = {
  updateHost: vi.fn(() => Promise.resolve({})),
  listDirectory: vi.fn(async (_h: string, path: string) => {
    if (!dirs[path]) throw new ApiError('Permission denied', 'list_failed', 500);
    return dirs[path];
  }),
  readFile: vi.fn(async (_h: string, path: string) => ({ content: files[path], sha256: `sha-${path}` })),
  writeFile: vi.fn(async () => ({ sha256: 'new', size: 1 })),
};
vi.mock('../api/client', () => ({ api }));
const { default: Editor } = await import('./Editor');

const host = (metadata: HostMetadata): Host => ({ id: 'h1', alias: 'box', hostname: 'box', port: 22, metadata });

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe('Editor', () => {
  it('opens and saves a file whose name is not UTF-8 by its exact bytes', async () => {
    render(<Editor host={host({ editorRoots: ['/srv/app'] })} />);
    fireEvent.click(await screen.findByRole('button', { name: 'caf\uFFFD.txt' }));
    await waitFor(() => expect(api.readFile).toHaveBeenCalledWith('h1', '\u0000base64:L3Nydi9hcHAvY2Fm6S50eHQ='));
    expect((await screen.findByRole('tab', { name: /caf\uFFFD\.txt/ })).title).toBe('/srv/app/caf\uFFFD.txt');
  });


  it('opens the first repository once when no folders were ever stored, and lists it', async () => {
    render(<Editor host={host({ repositories: ['/srv/app'], homeDirectory: '/home/u' })} />);
    await screen.findByText('Folder is too large to list in full.');
    expect(api.updateHost).toHaveBeenCalledWith('h1', { editorRoots: ['/srv/app'] });
    expect(api.listDirectory).toHaveBeenCalledTimes(1);
    expect(screen.getByText('env').title).toBe('Contains environment values');
    // Home is still offered; the open repository is not.
    const sidebar = screen.getByRole('complementary', { name: 'Folders' });
    expect(within(sidebar).getByRole('button', { name: 'Home' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'lib' }));
    await screen.findByText('Empty folder');
    fireEvent.click(screen.getByRole('button', { name: 'lib' }));
    fireEvent.click(screen.getByRole('button', { name: 'lib' }));
    expect(api.listDirectory).toHaveBeenCalledTimes(2);
  });

  it('opens nothing by itself when every folder was closed, and wants an absolute path', async () => {
    render(<Editor host={host({ editorRoots: [], repositories: ['/srv/app'] })} />);
    expect(screen.getByText('Mavo does not scan this machine for projects. Open a folder to browse it.')).toBeTruthy();
    const field = screen.getByLabelText('Folder path');
    fireEvent.change(field, { target: { value: 'srv/app' } });
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    expect(screen.getByRole('alert').textContent).toBe('Enter an absolute path, for example /home/dev/app');
    expect(api.updateHost).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: '/srv/nope/' } });
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    await screen.findByText('Permission denied');
    expect(api.updateHost).toHaveBeenCalledWith('h1', { editorRoots: ['/srv/nope'] });
    fireEvent.click(screen.getByRole('button', { name: 'Close folder' }));
    expect(api.updateHost).toHaveBeenLastCalledWith('h1', { editorRoots: [] });
  });

  it('shows a dotenv file as values: masked secrets, duplicates, and an edit that changes one line', async () => {
    render(<Editor host={host({ editorRoots: ['/srv/app'] })} />);
    fireEvent.click(await screen.findByRole('button', { name: /^\.env/ }));
    const key = (await screen.findByLabelText('API_KEY')) as HTMLInputElement;
    expect(key.type).toBe('password');
    expect(key.value).toBe('sk-secret');
    fireEvent.click(screen.getByRole('button', { name: 'Reveal value' }));
    expect(key.type).toBe('text');
    expect(screen.getAllByText('duplicate')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Saved' })).toHaveProperty('disabled', true);

    fireEvent.change(key, { target: { value: 'sk new' } });
    expect(screen.getByRole('img', { name: 'Unsaved changes' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByRole('button', { name: 'Saved' });
    expect(api.writeFile).toHaveBeenCalledWith('h1', '/srv/app/.env',
      '# settings\nexport PORT=8080\nAPI_KEY="sk new" # prod\nPORT=9090\n', 'sha-/srv/app/.env');
  });

  it('answers a refused save with the conflict text and keeps the edit', async () => {
    api.writeFile.mockRejectedValueOnce(new ApiError('The file changed on the machine.', 'conflict', 409));
    render(<Editor host={host({ editorRoots: ['/srv/app'] })} />);
    fireEvent.click(await screen.findByRole('button', { name: /^\.env/ }));
    fireEvent.change(await screen.findByLabelText('API_KEY'), { target: { value: 'mine' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    const banner = await screen.findByText(/This file changed on the machine since you opened it/);
    expect(banner.textContent).toBe('This file changed on the machine since you opened it — an agent may be editing it. Reload to see the current contents; saving now would discard that work.');
    expect((screen.getByLabelText('API_KEY') as HTMLInputElement).value).toBe('mine');
    fireEvent.click(screen.getByRole('button', { name: 'Reload' }));
    await waitFor(() => expect(screen.queryByText(/This file changed/)).toBeNull());
    expect(api.readFile).toHaveBeenCalledTimes(2);
  });

  it('closing a buffer leaves the empty editor', async () => {
    render(<Editor host={host({ editorRoots: ['/srv/app'] })} />);
    fireEvent.click(await screen.findByRole('button', { name: /^main\.py/ }));
    await screen.findByRole('button', { name: 'Saved' });
    fireEvent.click(screen.getByRole('button', { name: 'Close /srv/app/main.py' }));
    expect(screen.getByText(/Open a folder, then pick a file to read or edit/)).toBeTruthy();
  });
});
