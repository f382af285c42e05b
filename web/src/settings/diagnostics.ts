// The control plane's diagnostics as a person reads them: one labelled line per fact it reports.
export interface DiagnosticsRow {
  label: string;
  value: string;
}

function durationText(ms: number): string {
  const minutes = Math.floor(ms / 60_000);
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  const mins = minutes % 60;
  if (days > 0) return `${days} d ${hours} h`;
  if (hours > 0) return `${hours} h ${mins} min`;
  return minutes > 0 ? `${mins} min` : 'less than a minute';
}

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function databaseText(value: unknown): string | null {
  if (typeof value === 'string' && value !== '') return value;
  if (!value || typeof value !== 'object') return null;
  const d = value as Record<string, unknown>;
  const parts: string[] = [];
  if (typeof d.status === 'string') parts.push(d.status);
  else if (typeof d.ok === 'boolean') parts.push(d.ok ? 'ok' : 'failing');
  if (typeof d.sizeBytes === 'number') parts.push(`${(d.sizeBytes / 1_048_576).toFixed(1)} MB`);
  if (typeof d.path === 'string') parts.push(d.path);
  return parts.length ? parts.join(' · ') : null;
}

export function diagnosticsRows(raw: unknown, now: number): DiagnosticsRow[] {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return [];
  const d = raw as Record<string, unknown>;
  const rows: DiagnosticsRow[] = [];
  if (typeof d.status === 'string') rows.push({ label: 'Status', value: d.status === 'ok' ? 'Working' : d.status });
  if (typeof d.version === 'string') {
    const protocol = typeof d.protocolVersion === 'number' || typeof d.protocolVersion === 'string' ? ` (protocol ${d.protocolVersion})` : '';
    rows.push({ label: 'Version', value: `${d.version}${protocol}` });
  }
  const started = typeof d.startedAt === 'string' ? Date.parse(d.startedAt) : typeof d.startedAt === 'number' ? d.startedAt : NaN;
  if (typeof d.uptimeSeconds === 'number' && d.uptimeSeconds >= 0) rows.push({ label: 'Up for', value: durationText(d.uptimeSeconds * 1000) });
  else if (Number.isFinite(started) && started <= now) rows.push({ label: 'Up for', value: durationText(now - started) });
  if (typeof d.runnersConnected === 'number') rows.push({ label: 'Runners', value: count(d.runnersConnected, 'connected', 'connected') });
  const database = databaseText(d.database);
  if (database) rows.push({ label: 'Database', value: database });
  if (typeof d.clientsConnected === 'number') rows.push({ label: 'Connections', value: count(d.clientsConnected, 'open window', 'open windows') });
  if (typeof d.publicUrl === 'string' && d.publicUrl !== '') rows.push({ label: 'Address', value: d.publicUrl });
  return rows;
}
