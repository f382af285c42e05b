// The coding tools of one machine: one row per offered tool with its lamp, readiness and sign-in summary, and
// the setup actions where the tool is not ready.
import { toolDefinitions } from '@mavo/toolchain-detect';
import type { ToolchainScan } from '../api/types';
import { READINESS, readinessOf, signInSummary, toolReportMap } from './readiness';
import { ToolSetupActions } from './ToolSetupActions';
import type { SetupContext } from './useToolSetup';
import './tools.css';

const LAMP_CLASS = { ok: 'lamp lit', warn: 'lamp amber', off: 'lamp' } as const;

export interface ToolchainPanelProps {
  scan: ToolchainScan | null;
  context: SetupContext;
  autoSignIn?: boolean;
}

export function ToolchainPanel({ scan, context, autoSignIn = false }: ToolchainPanelProps) {
  const reports = toolReportMap(scan);
  return (
    <section className="plate toolchain-panel" aria-label={`Coding agents on ${context.alias}`}>
      <h2>Coding agents</h2>
      <p className="muted small">
        {scan ? `${context.alias} · ${scan.host.os} · ${scan.host.architecture}` : 'Not scanned yet'}
      </p>
      <ul className="tool-rows">
        {toolDefinitions.map((def) => {
          const report = reports.get(def.id);
          const look = READINESS[readinessOf(report)];
          return (
            <li key={def.id} className="tool-row">
              <div className="tool-head">
                <span className={LAMP_CLASS[look.lamp]} aria-hidden="true" />
                <span className="tool-name">{def.displayName}</span>
                {report?.version && <span className="muted small">{report.version}</span>}
                <span className={`tone ${look.tone}`}>{look.label}</span>
              </div>
              <div className="muted small tool-summary" title={report?.remediation}>
                {signInSummary(report)}
              </div>
              <ToolSetupActions
                context={context}
                toolId={def.id}
                displayName={def.displayName}
                report={report}
                autoSignIn={autoSignIn}
              />
            </li>
          );
        })}
      </ul>
    </section>
  );
}
