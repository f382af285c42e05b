// The GitHub row: who is connected and Disconnect, or the connect card. Hidden while unknown or unavailable.
import { useState } from 'react';
import type { Api } from '../api/client';
import { GithubConnectCard } from '../github/GithubConnectCard';
import type { GithubConnection } from '../github/connection';

export function GithubSection(props: { api: Pick<Api, 'githubDevice' | 'githubDisconnect'>; connection: GithubConnection }) {
  const { connection } = props;
  const [busy, setBusy] = useState(false);
  if (connection.unavailable || connection.loading) return null;
  const status = connection.status;
  if (status?.connected) {
    const disconnect = async () => {
      setBusy(true);
      // Worked or not, read again: the row shows what is really still connected.
      await props.api.githubDisconnect().catch(() => undefined);
      await connection.refresh();
      setBusy(false);
    };
    return (
      <section className="settings-section settings-row" aria-label="GitHub">
        <div>
          <h2>GitHub</h2>
          <p className="muted small">
            {status.login}
            {status.stale && <span className="warn"> · reconnect needed</span>}
          </p>
        </div>
        <button type="button" disabled={busy} onClick={() => void disconnect()}>
          Disconnect
        </button>
      </section>
    );
  }
  return (
    <section className="settings-section" aria-label="GitHub">
      <h2>GitHub</h2>
      <p className="muted small">Not connected</p>
      <GithubConnectCard api={props.api} connection={connection} onConnected={() => void connection.refresh()} />
    </section>
  );
}
