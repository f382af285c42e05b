// Placeholder for the add-machine flow until it lands; same signature.
import { NotBuilt } from '../shell/Screens';

export function AddMachineFlow(props: { onAdded: (hostId: string) => void; onCancel?: () => void; embedded?: boolean }) {
  return (
    <NotBuilt title="Add a machine">
      {props.onCancel && (
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      )}
    </NotBuilt>
  );
}
