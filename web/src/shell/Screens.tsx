// Full-page screens the shell shows before the main layout: loading, desktop consent and bootstrap.
import { PRODUCT_NAME } from '../config';
import { platformTexts } from '../desktop/bridge';

export function Badge() {
  return <div className="badge" aria-hidden="true">{PRODUCT_NAME.charAt(0)}</div>;
}

export function LoadingScreen() {
  return (
    <div className="screen">
      <div className="plate center">
        <Badge />
        <p>Connecting your workspace…</p>
      </div>
    </div>
  );
}

export type DesktopPhase = 'checking' | 'consent' | 'starting' | 'ready' | 'error';

export function DesktopScreen(props: {
  phase: DesktopPhase;
  paused: boolean;
  error: string;
  onAllow: () => void;
  onNotNow: () => void;
  onReview: () => void;
}) {
  const { phase } = props;
  if (phase === 'checking' || phase === 'starting') {
    return (
      <div className="screen">
        <div className="plate center">
          <Badge />
          <p>{phase === 'checking' ? 'Checking this device…' : 'Preparing your private workspace…'}</p>
        </div>
      </div>
    );
  }
  if (phase === 'error') {
    return (
      <div className="screen">
        <div className="plate">
          <div className="stamp">Setup problem</div>
          <h1>{PRODUCT_NAME} could not prepare this device.</h1>
          <p>{props.error || 'The local workspace could not be started.'}</p>
          <button type="button" className="primary" onClick={() => window.location.reload()}>
            Try again
          </button>
        </div>
      </div>
    );
  }
  if (props.paused) {
    return (
      <div className="screen">
        <div className="plate">
          <div className="stamp">Setup paused</div>
          <h1>Nothing has been started.</h1>
          <p>
            {PRODUCT_NAME} will wait here. Continue whenever you are ready to connect the virtual machines you already
            use.
          </p>
          <button type="button" onClick={props.onReview}>
            Review setup
          </button>
        </div>
      </div>
    );
  }
  const texts = platformTexts();
  const keyringLine =
    texts.keyring === 'the Keychain'
      ? 'Create a local Keychain identity to sign in to your own machines'
      : `Create a local identity in ${texts.keyring} to sign in to your own machines`;
  return (
    <div className="screen">
      <div className="plate">
        <div className="stamp">Desktop service</div>
        <h1>
          Let {PRODUCT_NAME} run on {texts.computer}?
        </h1>
        <p>To keep watching your machines, {PRODUCT_NAME} needs your permission to:</p>
        <ul>
          <li>Start a private local service never exposed to the network</li>
          <li>{keyringLine}</li>
        </ul>
        <div className="actions">
          <button type="button" onClick={props.onNotNow}>
            Not now
          </button>
          <button type="button" className="primary" onClick={props.onAllow}>
            Allow and continue
          </button>
        </div>
      </div>
    </div>
  );
}
