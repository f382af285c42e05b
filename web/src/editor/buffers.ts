// The open files of one Editor tab: reads, edits, saves with the digest read, and the conflict state.
import { ApiError, errorText } from '../api/errors';
import type { RemoteFile } from '../api/types';

export interface Buffer {
  path: string;
  content: string;
  saved: string;
  // Digest of `saved` as the control plane reported it; empty until read.
  sha256: string;
  loading: boolean;
  saving: boolean;
  error: string;
  conflict: boolean;
}

export interface BufferState {
  buffers: Buffer[];
  activePath: string | null;
  // Chosen again each time a file is opened.
  formView: boolean;
}

export interface FileApi {
  readFile: (hostId: string, path: string) => Promise<RemoteFile>;
  writeFile: (hostId: string, path: string, content: string, expectedSha256: string | null) => Promise<{ sha256: string }>;
}

export const CONFLICT_TEXT =
  'This file changed on the machine since you opened it — an agent may be editing it. Reload to see the current contents; saving now would discard that work.';

const UNREADABLE_TEXT = 'The machine sent an answer that could not be read.';

export const isDirty = (b: Buffer): boolean => b.content !== b.saved;

const emptyBuffer = (path: string): Buffer =>
  ({ path, content: '', saved: '', sha256: '', loading: true, saving: false, error: '', conflict: false });

// Owned by the Editor tab that created it; every change goes through these methods on the page's one event loop.
export class BufferStore {
  private state: BufferState = { buffers: [], activePath: null, formView: true };
  private readonly listeners = new Set<() => void>();
  // The read each path is waiting for: a later read, or closing the buffer, makes an earlier answer stale.
  private readonly reads = new Map<string, number>();
  private nextRead = 1;

  constructor(private readonly hostId: string, private readonly files: FileApi, private readonly onSaved: () => void) {}

  get snapshot(): BufferState {
    return this.state;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(next: BufferState) {
    this.state = next;
    for (const l of this.listeners) l();
  }

  private update(path: string, change: Partial<Buffer>) {
    if (!this.state.buffers.some((b) => b.path === path)) return;
    this.set({ ...this.state, buffers: this.state.buffers.map((b) => (b.path === path ? { ...b, ...change } : b)) });
  }

  find(path: string): Buffer | undefined {
    return this.state.buffers.find((b) => b.path === path);
  }

  get active(): Buffer | undefined {
    return this.state.activePath ? this.find(this.state.activePath) : undefined;
  }

  get anyDirty(): boolean {
    return this.state.buffers.some(isDirty);
  }

  open(path: string): Promise<void> {
    if (this.find(path)) {
      this.set({ ...this.state, activePath: path, formView: true });
      return Promise.resolve();
    }
    this.set({ buffers: [...this.state.buffers, emptyBuffer(path)], activePath: path, formView: true });
    return this.read(path);
  }

  private async read(path: string): Promise<void> {
    const id = this.nextRead++;
    this.reads.set(path, id);
    try {
      const file = await this.files.readFile(this.hostId, path);
      if (this.reads.get(path) !== id) return;
      if (typeof file?.content !== 'string' || typeof file.sha256 !== 'string') throw new Error(UNREADABLE_TEXT);
      this.update(path, { content: file.content, saved: file.content, sha256: file.sha256, loading: false });
    } catch (caught) {
      if (this.reads.get(path) !== id) return;
      this.update(path, { loading: false, error: errorText(caught) });
    } finally {
      if (this.reads.get(path) === id) this.reads.delete(path);
    }
  }

  activate(path: string) {
    if (this.find(path)) this.set({ ...this.state, activePath: path });
  }

  setFormView(formView: boolean) {
    this.set({ ...this.state, formView });
  }

  edit(path: string, content: string) {
    const b = this.find(path);
    if (b && !b.loading && b.content !== content) this.update(path, { content });
  }

  // Unsaved edits go without asking; the last remaining buffer becomes active when the active one closes.
  close(path: string) {
    const buffers = this.state.buffers.filter((b) => b.path !== path);
    if (buffers.length === this.state.buffers.length) return;
    this.reads.delete(path);
    const activePath = this.state.activePath === path ? (buffers[buffers.length - 1]?.path ?? null) : this.state.activePath;
    this.set({ ...this.state, buffers, activePath });
  }

  async save(): Promise<void> {
    const b = this.active;
    if (!b || b.loading || b.saving || !isDirty(b)) return;
    const { path, content } = b;
    this.update(path, { error: '', conflict: false, saving: true });
    try {
      const answer = await this.files.writeFile(this.hostId, path, content, b.sha256 || null);
      // Without a digest in the answer the next save is refused as a conflict: the safe side.
      this.update(path, { saved: content, sha256: typeof answer?.sha256 === 'string' ? answer.sha256 : '', saving: false });
      this.onSaved();
    } catch (caught) {
      const conflict = caught instanceof ApiError && caught.status === 409;
      this.update(path, { saving: false, error: errorText(caught), conflict });
    }
  }

  // Discards local edits: content, saved and digest all come from the machine again.
  reload(path: string): Promise<void> {
    const b = this.find(path);
    if (!b || b.saving) return Promise.resolve();
    this.update(path, { error: '', conflict: false, loading: true });
    return this.read(path);
  }
}
