// The main area: banners above the active view, then the machines home, a workspace, settings or a new machine.
import type { FleetController, FleetState } from './fleetController';
import type { VmInstance } from '../api/types';
import { PRODUCT_NAME, settings } from '../config';
import { MachinesHome } from '../home/MachinesHome';
import { NewMachinePage } from '../home/NewMachinePage';
import { runnerForHost } from './fleet';
import { SettingsPage } from '../settings/SettingsPage';
import { Workspace } from '../workspace/Workspace';

export type Page = 'machines' | 'settings' | 'new-machine';

export interface MainAreaProps {
  fleet: FleetState;
  controller: FleetController;
  page: Page;
  selected: string | null;
  profileName: string;
  justFinishedSetup: boolean;
  railFolded: boolean;
  narrow?: boolean;
  onToggleRail: () => void;
  onLeave: () => void;
  onOpen: (hostId: string) => void;
  onSettings: () => void;
  onCancelNewMachine: () => void;
  onConnectExisting: () => void;
  onAdd: () => void;
  onVmLaunched: (vm: VmInstance) => void;
  onStopFailed: (text: string) => void;
  onSaveName: (name: string) => void;
}

export function awsBannerText(aws: FleetState['aws']): string | null {
  if (!aws || !aws.connected || aws.state === 'ok') return null;
  if (aws.guidance) return aws.guidance;
  if (aws.profile) return `${PRODUCT_NAME} cannot reach your AWS account (${aws.profile}).`;
  return `${PRODUCT_NAME} cannot reach your AWS account.`;
}

export function MainArea(props: MainAreaProps) {
  const { fleet } = props;
  const awsText = awsBannerText(fleet.aws);
  const host = props.selected ? fleet.hosts.find((h) => h.id === props.selected) : undefined;

  let view: React.ReactNode;
  if (host) {
    view = (
      <Workspace
        key={host.id}
        host={host}
        runner={runnerForHost(fleet.runners, host.id)}
        sessions={fleet.sessions}
        forwards={fleet.forwards[host.id] ?? []}
        railFolded={props.railFolded}
        onToggleRail={props.onToggleRail}
        onLeave={props.onLeave}
        onForwardsChanged={(forwards) => props.controller.setForwards(host.id, forwards)}
        seedForwards={() => void props.controller.refetchForwards(host.id)}
        onSessionCreated={(session) => props.controller.sessionCreated(session)}
        onStopFailed={props.onStopFailed}
        onRunnersChanged={() => void props.controller.fullRefresh()}
      />
    );
  } else if (props.page === 'settings') {
    view = (
      <SettingsPage
        runners={fleet.runners}
        profileName={props.profileName}
        onSaveName={props.onSaveName}
        vmsEnabled={fleet.vmsEnabled}
      />
    );
  } else if (props.page === 'new-machine') {
    view = (
      <NewMachinePage
        onLaunched={props.onVmLaunched}
        onUseExisting={props.onConnectExisting}
        onCancel={props.onCancelNewMachine}
      />
    );
  } else {
    view = (
      <>
        <MachinesHome
          hosts={fleet.hosts}
          vms={fleet.vms}
          runners={fleet.runners}
          sessions={fleet.sessions}
          profileName={props.profileName}
          justFinishedSetup={props.justFinishedSetup}
          vmsEnabled={fleet.vmsEnabled}
          onRefresh={() => props.controller.fullRefresh()}
          onOpen={props.onOpen}
          onAdd={props.onAdd}
          onVmChanged={(vm) => props.controller.patchVm(vm)}
          onOpenWhenReady={(vmId) => {
            props.controller.openWhenReady = vmId;
          }}
        />
        {settings.supportPhone && (
          <p className="support muted">
            Need a hand? Call <a href={`tel:${settings.supportPhone}`}>{settings.supportPhone}</a>
          </p>
        )}
      </>
    );
  }

  return (
    <main className="main">
      {props.narrow && !host && (
        <div className="narrow-bar">
          <button type="button" aria-label="Show machines" onClick={props.onToggleRail}>
            ☰ Machines
          </button>
        </div>
      )}
      {fleet.error && (
        <div className="banner" role="alert">
          <span>{fleet.error}</span>
          <button type="button" onClick={() => void props.controller.fullRefresh()}>
            Retry
          </button>
        </div>
      )}
      {awsText && (
        <div className="banner">
          <span>{awsText}</span>
          <button type="button" onClick={() => fleet.aws?.manageable && props.onSettings()}>
            Settings
          </button>
        </div>
      )}
      {view}
    </main>
  );
}
