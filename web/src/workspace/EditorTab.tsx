// An Editor tab: the editor and its language modes are fetched the first time such a tab is shown.
import { lazy, Suspense, useState } from 'react';
import type { Host } from '../api/types';

const Editor = lazy(() => import('../editor/Editor'));

function Loading() {
  return (
    <div className="tab-message" role="status">
      <span className="spinner" aria-hidden="true" />
      <span>Loading editor…</span>
    </div>
  );
}

export function EditorTabContent({ host, visible }: { host: Host; visible: boolean }) {
  const [shown, setShown] = useState(visible);
  if (visible && !shown) setShown(true);
  if (!shown) return null;
  return (
    <Suspense fallback={<Loading />}>
      <Editor host={host} />
    </Suspense>
  );
}
