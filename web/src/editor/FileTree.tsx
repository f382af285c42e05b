// The editor's sidebar: open folders as a tree, the folders detected during setup, and a field for any other.
import { readablePath } from '../api/remotePath';
import { useState } from 'react';
import { isEnvFile } from './dotenv';
import { Chevron, FileIcon, FolderIcon } from './icons';
import { folderFromInput, lastSegment, type DetectedFolder } from './roots';
import type { FileTree } from './useFileTree';

const INDENT_PX = 12;

interface LevelProps {
  path: string;
  depth: number;
  tree: FileTree;
  activePath: string | null;
  onOpenFile: (path: string) => void;
}

function Level({ path, depth, tree, activePath, onOpenFile }: LevelProps) {
  const dir = tree.dirs[path];
  const pad = { paddingLeft: 8 + depth * INDENT_PX };
  if (!dir || (dir.loading && dir.entries.length === 0)) return <div className="tree-note muted" style={pad}>Loading…</div>;
  if (dir.error) return <div className="tree-note tree-error" style={pad} role="alert">{dir.error}</div>;
  if (dir.entries.length === 0) return <div className="tree-note muted" style={pad}>Empty folder</div>;
  return (
    <>
      {dir.entries.map((entry) => {
        if (entry.kind === 'dir') {
          const open = tree.expanded.has(entry.path);
          return (
            <div key={entry.path}>
              <button type="button" className="tree-row" style={pad} aria-expanded={open} title={readablePath(entry.path)}
                onClick={() => tree.toggle(entry.path)}>
                <Chevron open={open} /><FolderIcon /><span className="tree-name">{entry.name}</span>
              </button>
              {open && <Level path={entry.path} depth={depth + 1} tree={tree} activePath={activePath} onOpenFile={onOpenFile} />}
            </div>
          );
        }
        const active = entry.path === activePath;
        return (
          <button key={entry.path} type="button" className={`tree-row file${active ? ' active' : ''}`} style={pad}
            aria-current={active ? 'true' : undefined} title={readablePath(entry.path)} onClick={() => onOpenFile(entry.path)}>
            <span className="chevron-space" /><FileIcon /><span className="tree-name">{entry.name}</span>
            {isEnvFile(entry.path) && <span className="env-badge" title="Contains environment values">env</span>}
          </button>
        );
      })}
      {dir.truncated && <div className="tree-note muted" style={pad}>Folder is too large to list in full.</div>}
    </>
  );
}

export interface FileTreePanelProps {
  roots: string[];
  detected: DetectedFolder[];
  placeholder: string;
  tree: FileTree;
  activePath: string | null;
  onOpenFolder: (path: string) => void;
  onCloseFolder: (path: string) => void;
  onOpenFile: (path: string) => void;
}

export function FileTreePanel(props: FileTreePanelProps) {
  const { roots, tree } = props;
  const [typed, setTyped] = useState('');
  const [error, setError] = useState('');
  const submit = () => {
    const result = folderFromInput(typed);
    if ('error' in result) {
      setError(result.error);
      return;
    }
    setError('');
    setTyped('');
    props.onOpenFolder(result.path);
  };
  return (
    <aside className="editor-sidebar" aria-label="Folders">
      <h3>Folders</h3>
      <div className="tree">
        {roots.length === 0 && <p className="muted tree-hint">Mavo does not scan this machine for projects. Open a folder to browse it.</p>}
        {roots.map((root) => {
          const open = tree.expanded.has(root);
          return (
            <div key={root} className="tree-root">
              <div className="tree-root-header">
                <button type="button" className="tree-row root" aria-expanded={open} title={root} onClick={() => tree.toggle(root)}>
                  <Chevron open={open} /><FolderIcon /><span className="tree-name">{lastSegment(root)}</span>
                </button>
                <button type="button" className="icon-button close-folder" aria-label="Close folder" title="Close folder"
                  onClick={() => props.onCloseFolder(root)}>×</button>
              </div>
              {open && <Level path={root} depth={1} tree={tree} activePath={props.activePath} onOpenFile={props.onOpenFile} />}
            </div>
          );
        })}
      </div>
      {props.detected.length > 0 && (
        <div className="editor-detected">
          <h3>Detected during setup</h3>
          {props.detected.map((d) => (
            <button key={d.path} type="button" className="tree-row" title={d.path} onClick={() => props.onOpenFolder(d.path)}>
              <FolderIcon /><span className="tree-name">{d.label}</span>
            </button>
          ))}
        </div>
      )}
      <form className="open-folder" onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}>
        <h3>Open a folder by path</h3>
        <div className="open-folder-line">
          <input aria-label="Folder path" placeholder={props.placeholder} value={typed} spellCheck={false} autoComplete="off"
            onChange={(e) => setTyped(e.target.value)} />
          <button type="submit" disabled={typed.trim() === ''}>Open</button>
        </div>
        {error && <p className="error-line small" role="alert">{error}</p>}
      </form>
    </aside>
  );
}
