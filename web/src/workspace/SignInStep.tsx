// The agent tab's sign-in step: the shared tool setup actions, copying this computer's login automatically
// while the tab is visible. The follow-up scan goes to the workspace, which decides what the tab shows next.
import { useMemo } from 'react';
import type { Host } from '../api/types';
import { ToolSetupActions, toolReportMap, type SetupContext } from '../tools';
import { agentLabel } from './agents';
import type { MachineSetup } from './useMachineSetup';

export function SignInStep(props: { host: Host; adapter: string; visible: boolean; setup: MachineSetup }) {
  const { host, adapter, setup } = props;
  const label = agentLabel(adapter);
  const context = useMemo<SetupContext>(
    () => ({ alias: host.alias, localCredentials: setup.credentials, onScan: setup.setScan }),
    [host.alias, setup.credentials, setup.setScan],
  );
  return (
    <div className="tab-message">
      <h2>{`Sign in to ${label}`}</h2>
      <ToolSetupActions context={context} toolId={adapter} displayName={label}
        report={toolReportMap(setup.scan).get(adapter)} autoSignIn={props.visible} />
    </div>
  );
}
