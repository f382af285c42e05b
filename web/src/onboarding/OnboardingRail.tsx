// The rail of first-run setup: the numbered visible steps, each done, active or upcoming by position.
import { PRODUCT_NAME, VERSION } from '../config';
import { railLabel, railPosition, type RailFacts, type Step } from './steps';

export function OnboardingRail(props: { visible: Step[]; current: Step; facts: RailFacts }) {
  const position = railPosition(props.current, props.visible);
  return (
    <nav className="onboarding-rail plate" aria-label="Setup steps">
      <div className="onboarding-brand">
        <strong>{PRODUCT_NAME}</strong>
        <span className="muted">First run</span>
      </div>
      <ol>
        {props.visible.map((step, i) => {
          const mark = i < position ? 'done' : i === position ? 'active' : 'upcoming';
          return (
            <li key={step} className={`rail-step ${mark}`} aria-current={mark === 'active' ? 'step' : undefined}>
              <span className="step-number">{String(i + 1).padStart(2, '0')}</span>
              <span className="step-label">{railLabel(step, props.current, props.facts)}</span>
            </li>
          );
        })}
      </ol>
      <div className="onboarding-foot muted">
        {PRODUCT_NAME} v{VERSION}
      </div>
    </nav>
  );
}
