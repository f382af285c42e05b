// The launch form's rules: the agent it starts with, repository suggestions and the repository field.
import { formatGithubRepository, parseGithubRepository } from '@mavo/config';
import type { BillingSummary } from '../api/types';

export const NAME_LIMIT = 60;
export const REPOSITORY_LIMIT = 300;
export const SUGGESTION_LIMIT = 8;
export const REPOSITORY_HINT = 'Use owner/repository, or paste a GitHub repository URL.';

export function initialAgent(given: string | undefined, enabled: string[], offered: string[]): string {
  if (given && offered.includes(given)) return given;
  return enabled.find((id) => offered.includes(id)) ?? 'claude';
}

export function filterSuggestions(all: string[], typed: string): string[] {
  const q = typed.trim().toLowerCase();
  return all.filter((name) => name.toLowerCase().includes(q)).slice(0, SUGGESTION_LIMIT);
}

// The owner/name form of what was typed, '' for nothing, or null when it is not a repository reference.
export function normaliseRepository(typed: string): string | null {
  if (typed.trim() === '') return '';
  const parsed = parseGithubRepository(typed);
  return parsed ? formatGithubRepository(parsed) : null;
}

export function needsCardStep(billing: BillingSummary | null): boolean {
  return !!billing && billing.paymentRequired === true && billing.hasPaymentMethod !== true;
}

export const CARD_STEP_CODES = ['payment_method_required', 'payment_past_due'];
