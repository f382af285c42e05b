// Coding agents: this computer's readiness, which agents are offered and which one is the default.
import type { ToolchainScan } from '../api/types';
import { agentRows, scanPlace } from './rules';

const LAMP_CLASS = { ok: 'lamp lit', warn: 'lamp amber', off: 'lamp' } as const;

export function AgentsSection(props: {
  scan: ToolchainScan | null;
  scanning: boolean;
  desktop: boolean;
  enabled: string[];
  onRecheck: () => void;
  onSwitch: (id: string, on: boolean) => void;
  onMakeDefault: (id: string) => void;
}) {
  const rows = agentRows(props.scan, props.enabled);
  return (
    <section className="settings-section" aria-label="Coding agents">
      <div className="settings-head">
        <div>
          <h2>Coding agents</h2>
          <p className="muted small">{scanPlace(props.scan, props.desktop)}</p>
        </div>
        <button type="button" disabled={props.scanning} onClick={props.onRecheck}>
          {props.scanning && <span className="spinner" aria-hidden="true" />} Re-check
        </button>
      </div>
      <ul className="agent-rows">
        {rows.map((row) => (
          <li key={row.id} className="agent-row">
            <span className={LAMP_CLASS[row.lamp]} title={row.readinessLabel} aria-hidden="true" />
            <div className="agent-text">
              <div>
                <span className="agent-label" title={row.ready ? row.summary : undefined}>
                  {row.label}
                </span>
                {row.version && <span className="muted small"> {row.version}</span>}
                {!row.ready && (
                  <span className={`small agent-state${row.lamp === 'off' ? ' faint' : ''}`}>
                    {' '}
                    {row.readinessLabel.toLowerCase()}
                  </span>
                )}
              </div>
              {row.secondLine && <div className="muted small">{row.summary}</div>}
            </div>
            {row.isDefault ? (
              <span className="muted small default-mark">Default</span>
            ) : row.enabled ? (
              <button type="button" className="link small" onClick={() => props.onMakeDefault(row.id)}>
                Set as default
              </button>
            ) : null}
            <button
              type="button"
              role="switch"
              aria-checked={row.enabled}
              aria-label={`${row.enabled ? 'Disable' : 'Enable'} ${row.label}`}
              title={row.onlyEnabled ? 'Keep at least one agent enabled' : undefined}
              disabled={row.onlyEnabled}
              className={`toggle${row.enabled ? ' on' : ''}`}
              onClick={() => props.onSwitch(row.id, !row.enabled)}
            >
              <span className="knob" aria-hidden="true" />
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
