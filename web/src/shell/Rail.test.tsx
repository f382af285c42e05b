import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Host } from '../api/types';
import { saveTabState } from '../workspace/tabs';
import { Rail } from './Rail';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const host = (id: string, alias: string, extra: Partial<Host> = {}): Host => ({ id, alias, hostname: 'localhost', port: 22, metadata: {}, ...extra });

describe('the rail', () => {
  it('counts every open tab as the workspace saves them, and tells look-alikes apart', () => {
    const hosts = [host('h1', 'box', { user: 'ada' }), host('h2', 'box', { hostname: '127.0.0.1', port: 2222 })];
    render(<Rail hosts={hosts} runners={[]} sessions={[]} selected="h1" connected displayName="Ada" onHome={vi.fn()}
      onOpen={vi.fn()} onAdd={vi.fn()} onSettings={vi.fn()} />);
    const tabs = ['a', 'b', 'c'].map((id) => ({ id, kind: 'terminal' as const }));
    act(() => saveTabState('h1', { tabs, activeTabId: 'a' }));
    expect(screen.getByText('Your host · ada@localhost:22 · 3 tabs open')).toBeTruthy();
    expect(screen.getByText('Your host · 127.0.0.1:2222')).toBeTruthy();
  });
});
