import { cleanup, render } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { CodeSurface } from './CodeSurface';

afterEach(cleanup);

it('hands back the text byte for byte, carriage returns included, after a change from outside', () => {
  const onChange = vi.fn();
  const props = { path: '/a/.env', onChange, onSave: () => {} };
  const view = render(<CodeSurface {...props} content={'A=1\r\nB=2\n'} />);
  view.rerender(<CodeSurface {...props} content={'A=1\r\nB=3\n'} />);
  expect(onChange).toHaveBeenLastCalledWith('/a/.env', 'A=1\r\nB=3\n');
  // Its own echo changes nothing.
  const calls = onChange.mock.calls.length;
  view.rerender(<CodeSurface {...props} content={'A=1\r\nB=3\n'} />);
  expect(onChange.mock.calls.length).toBe(calls);
});
