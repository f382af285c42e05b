// The agents step: one card per offered coding agent, installed ones first; the first pick is the default.
import type { ToolchainScan } from '../api/types';
import { thisComputer } from '../shell/platform';
import { agentLabel } from '../workspace/agents';
import { agentCards, agentStamp, makeDefault, readinessWords, toggleAgent } from './steps';

export function AgentsStep(props: {
  scan: ToolchainScan | null;
  scanDone: boolean;
  selected: string[];
  onSelect: (ids: string[]) => void;
  onRescan: () => void;
  rescanning: boolean;
}) {
  if (!props.scanDone) return <p className="muted">Checking this machine for coding agents…</p>;
  const defaultId = props.selected[0];
  return (
    <>
      <div className="step-head">
        <div>
          <h1>Which agents do you use?</h1>
          <p className="muted">Found on {thisComputer()}. Your first pick becomes the default.</p>
        </div>
        <button type="button" onClick={props.onRescan} disabled={props.rescanning}>
          Rescan
        </button>
      </div>
      <div className="agent-cards">
        {agentCards(props.scan).map((card) => {
          const chosen = props.selected.includes(card.id);
          const isDefault = card.id === defaultId;
          return (
            <div key={card.id} className={`agent-card${chosen ? ' chosen' : ''}`}>
              <button type="button" className="agent-toggle" aria-pressed={chosen}
                onClick={() => props.onSelect(toggleAgent(props.selected, card.id))}>
                <span className="agent-name">{card.label}</span>
                <span className="agent-readiness muted">{readinessWords(card.report)}</span>
                {agentStamp(card.report, isDefault) && <span className="stamp">{agentStamp(card.report, isDefault)}</span>}
              </button>
              {chosen && !isDefault && (
                <button type="button" className="link set-default" onClick={() => props.onSelect(makeDefault(props.selected, card.id))}>
                  Set as default
                </button>
              )}
            </div>
          );
        })}
      </div>
      <p className="step-note">
        {defaultId ? `${agentLabel(defaultId)} will be your default agent.` : 'Pick at least one agent to continue.'}
      </p>
    </>
  );
}
