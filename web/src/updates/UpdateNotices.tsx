// The update notice in the shell's corner: the desktop updater's offer with its install, or the fallback link.
import { useEffect, useState } from 'react';
import { errorText } from '../api/errors';
import { insideDesktop } from '../config';
import { invoke } from '../desktop/bridge';
import {
  dismissUpdate,
  DOWNLOAD_PAGE_URL,
  installNativeUpdate,
  nativeNoticeText,
  startUpdateCheck,
  type InstallPhase,
  type UpdateNotice,
} from './updates';

// Opens outside the application: the shell's browser inside the desktop, a new tab in a browser.
function GetUpdateLink({ url }: { url: string }) {
  return (
    <a
      className="button-link"
      href={url}
      target="_blank"
      rel="noopener noreferrer"
      onClick={(e) => {
        if (!insideDesktop) return;
        e.preventDefault();
        invoke('open_external', { url }).catch(() => {});
      }}
    >
      Get update
    </a>
  );
}

function DismissButton({ onDismiss }: { onDismiss: () => void }) {
  return (
    <button type="button" className="notice-dismiss" aria-label="Dismiss update notice" onClick={onDismiss}>
      ×
    </button>
  );
}

export function UpdateNotices(props: {
  check?: () => Promise<UpdateNotice | null>;
  install?: typeof installNativeUpdate;
  downloadPage?: string;
}) {
  const { check = startUpdateCheck, install = installNativeUpdate, downloadPage = DOWNLOAD_PAGE_URL } = props;
  const [notice, setNotice] = useState<UpdateNotice | null>(null);
  const [phase, setPhase] = useState<InstallPhase | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    check()
      .then((found) => {
        if (live) setNotice(found);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [check]);

  if (!notice) return null;
  const dismiss = (version: string) => {
    dismissUpdate(version);
    setNotice(null);
  };

  if (notice.kind === 'fallback') {
    const url = notice.info.url ?? downloadPage;
    return (
      <div className="notice plate update-notice" role="status">
        <p>Update available · v{notice.info.version}</p>
        <div className="notice-actions">
          {url && <GetUpdateLink url={url} />}
          <DismissButton onDismiss={() => dismiss(notice.info.version)} />
        </div>
      </div>
    );
  }

  const { update } = notice;
  const start = () => {
    setError(null);
    setPhase({ phase: 'downloading', received: 0, total: null });
    install(update, setPhase).catch((caught: unknown) => {
      setPhase(null);
      setError(errorText(caught));
    });
  };
  return (
    <div className="notice plate update-notice" role="status">
      <p>{nativeNoticeText(update.version, phase, error)}</p>
      <div className="notice-actions">
        {error === null ? (
          <button type="button" disabled={phase !== null} onClick={start}>
            Update and restart
          </button>
        ) : (
          downloadPage && <GetUpdateLink url={downloadPage} />
        )}
        {phase === null && <DismissButton onDismiss={() => dismiss(update.version)} />}
      </div>
    </div>
  );
}
