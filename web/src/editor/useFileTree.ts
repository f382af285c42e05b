// The lazily read folder tree: one level per request, only for folders opened as roots or expanded by a click.
import { useCallback, useRef, useState } from 'react';
import { errorText } from '../api/errors';
import { exactPath } from '../api/remotePath';
import type { RemoteDirectory, RemoteDirectoryEntry } from '../api/types';

export interface DirectoryState {
  entries: RemoteDirectoryEntry[];
  truncated: boolean;
  loading: boolean;
  error: string;
}

export type ListDirectory = (hostId: string, path: string) => Promise<RemoteDirectory>;

function entriesOf(answer: unknown): RemoteDirectoryEntry[] {
  const list = (answer as { entries?: unknown } | null)?.entries;
  if (!Array.isArray(list)) return [];
  return list
    .filter((e): e is RemoteDirectoryEntry =>
      !!e && typeof e === 'object' && typeof e.name === 'string' && typeof e.path === 'string' && typeof e.kind === 'string')
    .map((e) => ({
      name: e.name,
      kind: e.kind,
      // The readable path has replacement characters where the name is not UTF-8; the exact bytes open the file.
      path: typeof e.pathBase64 === 'string' && e.pathBase64 !== '' ? exactPath(e.pathBase64) : e.path,
    }));
}

export function useFileTree(hostId: string, list: ListDirectory) {
  const [dirs, setDirs] = useState<Record<string, DirectoryState>>({});
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  // Paths whose listing was asked for during this Editor tab: never asked again, a failure included.
  const requested = useRef(new Set<string>());

  const load = useCallback((path: string) => {
    if (requested.current.has(path)) return;
    requested.current.add(path);
    const put = (state: DirectoryState) => setDirs((d) => ({ ...d, [path]: state }));
    put({ entries: [], truncated: false, loading: true, error: '' });
    // A listing that throws at once is reported like one that fails later.
    Promise.resolve().then(() => list(hostId, path)).then(
      (answer) => put({ entries: entriesOf(answer), truncated: answer?.truncated === true, loading: false, error: '' }),
      (caught) => put({ entries: [], truncated: false, loading: false, error: errorText(caught) }),
    );
  }, [hostId, list]);

  const expand = useCallback((path: string) => {
    setExpanded((s) => (s.has(path) ? s : new Set(s).add(path)));
    load(path);
  }, [load]);

  const toggle = useCallback((path: string) => {
    if (expanded.has(path)) {
      setExpanded((s) => {
        const next = new Set(s);
        next.delete(path);
        return next;
      });
    } else {
      expand(path);
    }
  }, [expanded, expand]);

  return { dirs, expanded, expand, toggle };
}

export type FileTree = ReturnType<typeof useFileTree>;
