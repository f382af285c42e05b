// Second line of defence over everything that leaves for analytics: no event names free text, but the
// analytics client adds fields of its own and a future event could be careless.

const KEPT_KEYS = new Set(['distinct_id', '$device_id', '$session_id', '$window_id', '$user_id', '$anon_distinct_id', 'email']);
const MAX_DEPTH = 4;

export function scrubText(text: string): string {
  return text
    .replace(/(connect to host|hostname)(\s+)\S+/gi, '$1$2[host]')
    .replace(/[A-Za-z0-9_.+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+/g, '[email]')
    .replace(/(?:\/Users\/|\/home\/|\/root\/|[A-Za-z]:\\Users\\)[^\s"'()<>,;]*/g, '[path]')
    .replace(/[A-Za-z0-9_.-]+@[A-Za-z0-9_.-]+(?::\d+)?/g, '[host]')
    .replace(/(?<![A-Za-z0-9_-])[A-Za-z0-9_-]{32,}(?![A-Za-z0-9_-])/g, '[redacted]');
}

// The properties object itself is level 0; members nested deeper than four levels pass unchanged.
export function scrubValue(value: unknown, depth = 0): unknown {
  if (depth > MAX_DEPTH) return value;
  if (typeof value === 'string') return scrubText(value);
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map((item) => scrubValue(item, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [key, member] of Object.entries(value as Record<string, unknown>)) {
    out[key] = KEPT_KEYS.has(key) ? member : scrubValue(member, depth + 1);
  }
  return out;
}
