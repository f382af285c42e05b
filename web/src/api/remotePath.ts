// A machine's file name need not be UTF-8, and a JavaScript string cannot hold such bytes. The control plane then
// sends the exact bytes as `pathBase64`; the interface carries them as an opaque path that no real path can equal
// (a path never contains NUL) and hands them back the same way, so such a file opens and saves like any other.
const EXACT = '\u0000base64:';

export function exactPath(pathBase64: string): string {
  return EXACT + pathBase64;
}

// The query or body field that names `path` to the control plane.
export function pathField(path: string): { path: string } | { pathBase64: string } {
  return path.startsWith(EXACT) ? { pathBase64: path.slice(EXACT.length) } : { path };
}

export function pathQuery(path: string): string {
  const field = pathField(path);
  return 'pathBase64' in field
    ? `pathBase64=${encodeURIComponent(field.pathBase64)}`
    : `path=${encodeURIComponent(field.path)}`;
}

// What a person reads for a path: an exact path decoded with replacement characters where it is not UTF-8.
export function readablePath(path: string): string {
  if (!path.startsWith(EXACT)) return path;
  try {
    const binary = atob(path.slice(EXACT.length));
    return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
  } catch {
    return path.slice(EXACT.length);
  }
}
