// Install and sign-in controls for one tool on one machine; each ends by showing what the fresh scan says.
import { useToolSetup, type ToolSetupProps } from './useToolSetup';
import './tools.css';

function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}

export function ToolSetupActions(props: ToolSetupProps) {
  const { context, displayName: name } = props;
  const s = useToolSetup(props);
  const busy = s.running !== null;
  if (!s.installable && !s.needsSignIn && !s.message) return null;
  const alias = context.alias;
  return (
    <div className="tool-setup">
      {s.installable && (
        <div className="actions">
          <button className="primary" disabled={busy} onClick={() => void s.install()}>
            {s.running === 'install' ? (
              <>
                <Spinner /> Installing…
              </>
            ) : (
              `Install on ${alias}`
            )}
          </button>
        </div>
      )}
      {s.needsSignIn && (
        <div className="actions">
          <button
            disabled={busy || !s.copyable}
            title={s.copyable ? `Copies the ${name} login from this computer to ${alias}` : `No ${name} login was found on this computer`}
            onClick={() => void s.copy()}
          >
            {s.running === 'copy' ? 'Copying login…' : 'Copy this computer\u2019s login'}
          </button>
          {s.keyLabel ? (
            <button disabled={busy} aria-expanded={s.keyOpen} onClick={() => s.setKeyOpen(!s.keyOpen)}>
              Use an API key
            </button>
          ) : (
            <span className="muted small">{`Sign in from a ${name} session on ${alias}.`}</span>
          )}
        </div>
      )}
      {s.needsSignIn && s.keyOpen && s.keyLabel && (
        <form
          className="key-panel"
          autoComplete="off"
          onSubmit={(e) => {
            e.preventDefault();
            s.saveKey();
          }}
        >
          <div className="key-row">
            <input
              type="password"
              autoComplete="new-password"
              data-1p-ignore
              data-lpignore="true"
              spellCheck={false}
              placeholder={s.keyLabel}
              aria-label={`${s.keyLabel} for ${alias}`}
              value={s.key}
              onChange={(e) => s.setKey(e.target.value)}
            />
            <button type="submit" className="primary" disabled={busy || s.key.trim() === ''}>
              {s.running === 'key' ? <Spinner /> : null} Save on machine
            </button>
          </div>
          <p className="muted small">{`Stored only on ${alias}, in ${name}'s own credential file with user-only permissions.`}</p>
        </form>
      )}
      {s.message && (
        <p className={s.message.good ? 'outcome good' : 'outcome bad'} role="status">
          {s.message.text}
        </p>
      )}
    </div>
  );
}
