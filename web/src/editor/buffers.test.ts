import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';
import { BufferStore, isDirty, type FileApi } from './buffers';

// A machine of files held in memory that refuses a write whose digest is stale, as the control plane does.
function machine(files: Record<string, string>) {
  let version = 0;
  const digests = new Map<string, string>();
  const digest = (path: string) => {
    if (!digests.has(path)) digests.set(path, `sha-${path}-${version++}`);
    return digests.get(path)!;
  };
  const api: FileApi = {
    readFile: vi.fn(async (_host: string, path: string) => {
      if (!(path in files)) throw new ApiError('No such file', 'not_found', 404);
      return { content: files[path], sha256: digest(path) };
    }),
    writeFile: vi.fn(async (_host: string, path: string, content: string, expected: string | null) => {
      const exists = path in files;
      if ((exists && expected !== digest(path)) || (!exists && expected !== null)) {
        throw new ApiError('The file changed on the machine', 'conflict', 409);
      }
      files[path] = content;
      digests.delete(path);
      return { sha256: digest(path) };
    }),
  };
  const changeOnMachine = (path: string, content: string) => {
    files[path] = content;
    digests.delete(path);
  };
  return { api, files, changeOnMachine };
}

function setup(files: Record<string, string> = { '/a/.env': 'A=1\n', '/a/b.ts': 'let x;\n' }) {
  const m = machine(files);
  const saved = vi.fn();
  const store = new BufferStore('host-1', m.api, saved);
  return { ...m, store, saved };
}

describe('buffers', () => {
  it('opening reads once; opening again only activates and selects the form view', async () => {
    const { api, store } = setup();
    await store.open('/a/.env');
    store.setFormView(false);
    await store.open('/a/b.ts');
    await store.open('/a/.env');
    expect(api.readFile).toHaveBeenCalledTimes(2);
    expect(store.snapshot.activePath).toBe('/a/.env');
    expect(store.snapshot.formView).toBe(true);
    expect(store.active).toMatchObject({ content: 'A=1\n', saved: 'A=1\n', loading: false, error: '' });
    expect(store.active!.sha256).not.toBe('');
  });

  it('is loading while the read is under way', async () => {
    const { store } = setup();
    const pending = store.open('/a/.env');
    expect(store.active).toMatchObject({ loading: true, content: '' });
    await pending;
    expect(store.active!.loading).toBe(false);
  });

  it('a failed read leaves an empty buffer with the readable error', async () => {
    const { store } = setup();
    await store.open('/a/missing');
    expect(store.active).toMatchObject({ content: '', loading: false, error: 'No such file', sha256: '' });
  });

  it('saving sends the digest read, then takes the answer as the new digest', async () => {
    const { api, store, files, saved } = setup();
    await store.open('/a/.env');
    const first = store.active!.sha256;
    store.edit('/a/.env', 'A=2\n');
    expect(isDirty(store.active!)).toBe(true);
    await store.save();
    expect(api.writeFile).toHaveBeenLastCalledWith('host-1', '/a/.env', 'A=2\n', first);
    expect(files['/a/.env']).toBe('A=2\n');
    expect(store.active).toMatchObject({ saved: 'A=2\n', saving: false, error: '', conflict: false });
    expect(store.active!.sha256).not.toBe(first);
    expect(saved).toHaveBeenCalledTimes(1);
    // A second save chains on the new digest.
    store.edit('/a/.env', 'A=3\n');
    await store.save();
    expect(files['/a/.env']).toBe('A=3\n');
  });

  it('save does nothing on a clean, loading or saving buffer', async () => {
    const { api, store } = setup();
    const pending = store.open('/a/.env');
    await store.save();
    await pending;
    await store.save();
    store.edit('/a/.env', 'A=2\n');
    const first = store.save();
    await store.save();
    await first;
    expect(api.writeFile).toHaveBeenCalledTimes(1);
  });

  it('a change on the machine turns the save into the conflict, which holds until reload', async () => {
    const { store, files, changeOnMachine, saved } = setup();
    await store.open('/a/.env');
    store.edit('/a/.env', 'A=mine\n');
    changeOnMachine('/a/.env', 'A=agent\n');
    await store.save();
    expect(store.active).toMatchObject({ conflict: true, saving: false, content: 'A=mine\n' });
    expect(isDirty(store.active!)).toBe(true);
    await store.save();
    expect(store.active!.conflict).toBe(true);
    expect(files['/a/.env']).toBe('A=agent\n');
    expect(saved).not.toHaveBeenCalled();

    await store.reload('/a/.env');
    expect(store.active).toMatchObject({ conflict: false, error: '', content: 'A=agent\n', saved: 'A=agent\n' });
    store.edit('/a/.env', 'A=both\n');
    await store.save();
    expect(files['/a/.env']).toBe('A=both\n');
  });

  it('any other write failure shows its text without the conflict mark', async () => {
    const { api, store } = setup();
    await store.open('/a/.env');
    vi.mocked(api.writeFile).mockRejectedValueOnce(new ApiError('Permission denied', 'write_failed', 500));
    store.edit('/a/.env', 'A=2\n');
    await store.save();
    expect(store.active).toMatchObject({ error: 'Permission denied', conflict: false, content: 'A=2\n' });
  });

  it('a buffer whose read failed saves with no digest, which the machine refuses for an existing file', async () => {
    const { api, store } = setup();
    vi.mocked(api.readFile).mockRejectedValueOnce(new ApiError('File is too large to open', 'too_large', 413));
    await store.open('/a/b.ts');
    store.edit('/a/b.ts', 'overwrite');
    await store.save();
    expect(api.writeFile).toHaveBeenLastCalledWith('host-1', '/a/b.ts', 'overwrite', null);
    expect(store.active!.conflict).toBe(true);
  });

  it('closing drops edits; the last remaining buffer becomes active', async () => {
    const { store } = setup({ '/1': 'a', '/2': 'b', '/3': 'c' });
    await store.open('/1');
    await store.open('/2');
    await store.open('/3');
    store.activate('/2');
    store.edit('/2', 'changed');
    store.close('/2');
    expect(store.snapshot.buffers.map((b) => b.path)).toEqual(['/1', '/3']);
    expect(store.snapshot.activePath).toBe('/3');
    store.close('/1');
    expect(store.snapshot.activePath).toBe('/3');
    store.close('/3');
    expect(store.snapshot.activePath).toBeNull();
    expect(store.anyDirty).toBe(false);
  });

  it('an answer for a buffer closed meanwhile is dropped, and a reopened buffer takes only its own read', async () => {
    const { api, store } = setup();
    let release!: () => void;
    vi.mocked(api.readFile).mockImplementationOnce(
      () => new Promise((resolve) => (release = () => resolve({ content: 'STALE=1', sha256: 'old' }))),
    );
    const stale = store.open('/a/.env');
    store.close('/a/.env');
    await store.open('/a/.env');
    release();
    await stale;
    expect(store.active).toMatchObject({ content: 'A=1\n', loading: false });
    expect(store.active!.sha256).not.toBe('old');
  });
});
