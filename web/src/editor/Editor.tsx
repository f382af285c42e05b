// The Editor tab of a machine's workspace: open folders, the file tree, tabbed buffers, the form view of
// dotenv files and the code editor surface. Loaded on first use, with CodeMirror, in its own chunk.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { api } from '../api/client';
import type { Host } from '../api/types';
import { analytics } from '../analytics/analytics';
import { BufferStore, CONFLICT_TEXT, isDirty, type Buffer } from './buffers';
import { CodeSurface } from './CodeSurface';
import { readablePath } from '../api/remotePath';
import { baseName, isEnvFile } from './dotenv';
import { EnvForm } from './EnvForm';
import { FileTreePanel } from './FileTree';
import { FileIcon, KeyIcon } from './icons';
import { detectedFolders, firstFolder, folderPlaceholder, storedRoots } from './roots';
import { useFileTree } from './useFileTree';
import './editor.css';

export interface EditorProps {
  host: Host;
}

function useRoots(host: Host, onAdded: (path: string) => void) {
  const [roots, setRoots] = useState<string[]>(() => storedRoots(host.metadata) ?? []);
  const configured = useRef(storedRoots(host.metadata) !== null);
  const latest = useRef(roots);
  latest.current = roots;
  // A failed write only loses the convenience of remembering: the folders stay open for this visit.
  const store = useCallback((next: string[]) => {
    configured.current = true;
    latest.current = next;
    setRoots(next);
    api.updateHost(host.id, { editorRoots: next }).catch(() => {});
  }, [host.id]);
  const open = useCallback((path: string) => {
    if (!latest.current.includes(path)) store([...latest.current, path]);
    // Adding a folder is the action that authorises reading it.
    onAdded(path);
  }, [store, onAdded]);
  const close = useCallback((path: string) => store(latest.current.filter((r) => r !== path)), [store]);

  // Roots stored earlier are read again on opening; a first opening opens the detected folder, once.
  const started = useRef(false);
  const first = firstFolder(host.metadata);
  useEffect(() => {
    if (started.current) return;
    if (configured.current) {
      started.current = true;
      for (const r of latest.current) onAdded(r);
      return;
    }
    if (!first) return;
    started.current = true;
    open(first);
  }, [first, open, onAdded]);
  return { roots, open, close };
}

function PathLine({ path: exact }: { path: string }) {
  const path = readablePath(exact);
  const name = baseName(path);
  return (
    <span className="editor-path" title={path}>
      <span className="muted">{path.slice(0, path.length - name.length)}</span>
      <strong>{name}</strong>
    </span>
  );
}

function BufferTabs(props: { buffers: Buffer[]; activePath: string | null; store: BufferStore }) {
  return (
    <div className="buffer-tabs" role="tablist" aria-label="Open files">
      {props.buffers.map((b) => {
        const active = b.path === props.activePath;
        return (
          <div key={b.path} className={`buffer-tab${active ? ' active' : ''}`}>
            <button type="button" role="tab" aria-selected={active} className="buffer-tab-button" title={readablePath(b.path)}
              onClick={() => props.store.activate(b.path)}>
              {isEnvFile(b.path) ? <KeyIcon /> : <FileIcon />}
              <span className="buffer-name">{baseName(b.path)}</span>
              {isDirty(b) && <span className="lamp amber dirty" role="img" aria-label="Unsaved changes" title="Unsaved changes" />}
            </button>
            <button type="button" className="buffer-close" aria-label={`Close ${readablePath(b.path)}`} title="Close" onClick={() => props.store.close(b.path)}>
              ×
            </button>
          </div>
        );
      })}
    </div>
  );
}

function Toolbar({ buffer, formView, store }: { buffer: Buffer; formView: boolean; store: BufferStore }) {
  const dirty = isDirty(buffer);
  const env = isEnvFile(buffer.path) && !buffer.error;
  return (
    <div className="editor-toolbar">
      <PathLine path={buffer.path} />
      {env && (
        <div className="segmented" role="group" aria-label="View">
          <button type="button" aria-pressed={formView} className={formView ? 'on' : ''} onClick={() => store.setFormView(true)}>Values</button>
          <button type="button" aria-pressed={!formView} className={!formView ? 'on' : ''} onClick={() => store.setFormView(false)}>Raw</button>
        </div>
      )}
      <button type="button" title="Discard local changes and re-read from the machine" disabled={buffer.saving}
        onClick={() => void store.reload(buffer.path)}>
        Reload
      </button>
      <button type="button" className="primary save" disabled={!dirty || buffer.saving} onClick={() => void store.save()}>
        {buffer.saving ? 'Saving' : dirty ? 'Save' : 'Saved'}
      </button>
    </div>
  );
}

export default function Editor({ host }: EditorProps) {
  const hostId = host.id;
  const store = useMemo(
    () => new BufferStore(hostId, api, () => analytics.capture('workspace_file_saved')),
    [hostId],
  );
  const state = useSyncExternalStore(store.subscribe, () => store.snapshot);
  const tree = useFileTree(hostId, api.listDirectory);
  const { roots, open: openFolder, close: closeFolder } = useRoots(host, tree.expand);
  // Reveals of masked values per file, by line index, for as long as this tab lives.
  const [reveals, setReveals] = useState<Record<string, ReadonlySet<number>>>({});

  const anyDirty = state.buffers.some(isDirty);
  useEffect(() => {
    if (!anyDirty) return;
    const ask = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', ask);
    return () => window.removeEventListener('beforeunload', ask);
  }, [anyDirty]);

  const active = state.buffers.find((b) => b.path === state.activePath);
  const onChange = useCallback((path: string, content: string) => store.edit(path, content), [store]);
  const onSave = useCallback(() => void store.save(), [store]);

  let main;
  if (!active) {
    main = (
      <div className="tab-message editor-empty">
        <h2>Editor</h2>
        <p className="muted">Open a folder, then pick a file to read or edit. Best suited to config files and quick review — not a full IDE.</p>
      </div>
    );
  } else if (active.loading) {
    main = (
      <div className="tab-message editor-reading" role="status">
        <span className="lamps" aria-hidden="true"><span className="lamp lit" /><span className="lamp lit" /><span className="lamp lit" /></span>
        <span>Reading {readablePath(active.path)}…</span>
      </div>
    );
  } else {
    const showForm = isEnvFile(active.path) && state.formView;
    const revealed = reveals[active.path] ?? new Set<number>();
    main = (
      <>
        <Toolbar buffer={active} formView={state.formView} store={store} />
        {(active.conflict || active.error) && (
          <div className={`editor-banner${active.conflict ? ' conflict' : ''}`} role="alert">
            {active.conflict ? CONFLICT_TEXT : active.error}
          </div>
        )}
        {showForm ? (
          <EnvForm content={active.content} onChange={(content) => store.edit(active.path, content)} revealed={revealed}
            onReveal={(index, shown) => setReveals((r) => {
              const next = new Set(r[active.path] ?? []);
              if (shown) next.add(index);
              else next.delete(index);
              return { ...r, [active.path]: next };
            })} />
        ) : null}
      </>
    );
  }
  // The surface stays mounted while any buffer is open, so its undo history and cursor survive the form view;
  // while a new file is read it keeps the last one, so the read text arrives as a fresh document, not an edit.
  const lastShown = useRef<string | null>(null);
  if (active && !active.loading) lastShown.current = active.path;
  const surface = state.buffers.find((b) => b.path === lastShown.current);
  const surfaceShown = !!active && !active.loading && !(isEnvFile(active.path) && state.formView);

  return (
    <div className="editor">
      <FileTreePanel roots={roots} detected={detectedFolders(host.metadata, roots)} placeholder={folderPlaceholder(host.metadata)}
        tree={tree} activePath={state.activePath} onOpenFolder={openFolder} onCloseFolder={closeFolder}
        onOpenFile={(path) => void store.open(path)} />
      <section className="editor-main" aria-label="Editor">
        {state.buffers.length > 0 && <BufferTabs buffers={state.buffers} activePath={state.activePath} store={store} />}
        {main}
        {surface && (
          <div className="code-area" hidden={!surfaceShown}>
            <CodeSurface path={surface.path} content={surface.content} onChange={onChange} onSave={onSave} />
          </div>
        )}
      </section>
    </div>
  );
}
