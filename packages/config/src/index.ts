// Product constants shared by the interface and the control plane, and the GitHub repository grammar.
export { parseGithubRepository, formatGithubRepository } from './github';
export type { GithubRepository } from './github';

export interface Branding {
  productName: string;
  shortName: string;
  description: string;
  // Links are deployment configuration: empty until a build sets them.
  repositoryUrl: string;
  supportUrl: string;
}

export const branding: Branding = {
  productName: 'Mavo',
  shortName: 'Mavo',
  description: 'A persistent workspace for coding agents across your machines.',
  repositoryUrl: '',
  supportUrl: '',
};

// The same as the runner's envelope version.
export const protocolVersion = '1.0';
export const defaultControlPlanePort = 8678;
