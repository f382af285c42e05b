// Shown when a browser tab has no control token (a bookmark, a new tab, a restarted browser): how to get in.
import { useState } from 'react';
import { PRODUCT_NAME } from '../config';
import { Badge } from './Screens';
import { tokenFromPaste } from './fragmentToken';

export const LINK_COMMAND = 'scripts/link';

export const REFUSED_TEXT = 'That token was not accepted';

export function NoTokenScreen(props: { onToken: (token: string) => void; refused?: boolean }) {
  const [text, setText] = useState('');
  const [problem, setProblem] = useState('');
  const submit = () => {
    const token = tokenFromPaste(text);
    if (!token) {
      setProblem('That is not the link or the token. Paste the whole link that ends in #token=…');
      return;
    }
    props.onToken(token);
  };
  return (
    <div className="screen">
      <div className="plate">
        <Badge />
        <h1>Open {PRODUCT_NAME} with its link</h1>
        {props.refused && (
          <p className="error-line" role="alert">
            {REFUSED_TEXT}. Open the link printed when the workspace started, or paste it again.
          </p>
        )}
        <p>
          This tab does not have the key to your workspace. Open the link that was printed when the workspace
          started, or paste it here.
        </p>
        <p>
          To print the link again, run <code>{LINK_COMMAND}</code> in the project folder on the computer that runs the
          workspace.
        </p>
        <form
          className="token-form"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <label htmlFor="token-field">Link or token</label>
          <input
              id="token-field"
              className="token-field"
              type="password"
              autoComplete="off"
              value={text}
              onChange={(e) => {
                setText(e.target.value);
                setProblem('');
              }}
            />
          {problem && <p role="alert">{problem}</p>}
          <button type="submit" className="primary">
            Open the workspace
          </button>
        </form>
      </div>
    </div>
  );
}
