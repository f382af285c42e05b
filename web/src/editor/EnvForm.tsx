// The form view of a dotenv file: one row per entry line; editing rewrites only that line of the text.
import { useMemo, useRef, useState } from 'react';
import { appendEnvEntry, looksSensitive, parseDotenv, serialiseDotenv, setEnvValue, type EnvEntry } from './dotenv';
import { CheckIcon, CopyIcon, EyeIcon } from './icons';

export interface EnvFormProps {
  content: string;
  onChange: (content: string) => void;
  // Reveals by line index, kept by the caller while the view is open.
  revealed: ReadonlySet<number>;
  onReveal: (index: number, shown: boolean) => void;
}

const COPIED_MS = 1_200;

function EnvRow(props: {
  entry: EnvEntry; index: number; duplicate: boolean; shown: boolean;
  onValue: (index: number, value: string) => void; onReveal: (index: number, shown: boolean) => void;
}) {
  const { entry, index, duplicate, shown } = props;
  const sensitive = looksSensitive(entry.key);
  const masked = sensitive && !shown;
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const copy = () => {
    navigator.clipboard?.writeText(entry.value).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  };
  const id = `env-value-${index}`;
  return (
    <div className="env-row">
      <label className="env-key" htmlFor={id}>
        <span className="env-key-text">{entry.key}</span>
        {duplicate && <span className="env-badge" title="Defined more than once — the last value wins">duplicate</span>}
      </label>
      <div className="env-field">
        <input id={id} type={masked ? 'password' : 'text'} value={entry.value} placeholder="Not set" spellCheck={false}
          autoComplete={sensitive ? 'new-password' : 'off'} data-lpignore="true" data-1p-ignore="true"
          onChange={(e) => props.onValue(index, e.target.value)} />
        {sensitive && (
          <button type="button" className="icon-button" aria-label={shown ? 'Hide value' : 'Reveal value'}
            title={shown ? 'Hide value' : 'Reveal value'} aria-pressed={shown} onClick={() => props.onReveal(index, !shown)}>
            <EyeIcon crossed={shown} />
          </button>
        )}
        <button type="button" className="icon-button" aria-label={`Copy ${entry.key}`} title="Copy value" onClick={copy}>
          {copied ? <CheckIcon /> : <CopyIcon />}
        </button>
      </div>
    </div>
  );
}

export function EnvForm({ content, onChange, revealed, onReveal }: EnvFormProps) {
  const lines = useMemo(() => parseDotenv(content), [content]);
  const [name, setName] = useState('');
  const counts = new Map<string, number>();
  for (const line of lines) if (line.kind === 'entry') counts.set(line.key, (counts.get(line.key) ?? 0) + 1);
  const rows = lines.flatMap((line, index) => (line.kind === 'entry' ? [{ entry: line, index }] : []));
  const setValue = (index: number, value: string) => onChange(serialiseDotenv(setEnvValue(lines, index, value)));
  const add = () => {
    const key = name.trim();
    if (!key) return;
    onChange(serialiseDotenv(appendEnvEntry(lines, key)));
    setName('');
  };
  return (
    <div className="env-form">
      {rows.length === 0 && <p className="muted env-empty">No variables in this file yet. Add one below.</p>}
      {rows.map(({ entry, index }) => (
        <EnvRow key={index} entry={entry} index={index} duplicate={(counts.get(entry.key) ?? 0) > 1}
          shown={revealed.has(index)} onValue={setValue} onReveal={onReveal} />
      ))}
      <form className="env-add" onSubmit={(e) => {
        e.preventDefault();
        add();
      }}>
        <input aria-label="New variable name" placeholder="NEW_VARIABLE_NAME" value={name} spellCheck={false} autoComplete="off"
          onChange={(e) => setName(e.target.value.toUpperCase())} />
        <button type="submit" disabled={name.trim() === ''}>Add</button>
      </form>
    </div>
  );
}
