// Display names of coding tools, from the tool catalogue, for places that name a session's tool.
import { toolDefinition } from '@mavo/toolchain-detect';

export function toolDisplayName(adapter: string): string {
  return toolDefinition(adapter)?.displayName ?? adapter;
}
