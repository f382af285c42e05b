import { describe, expect, it } from 'vitest';
import { exactPath, pathField, pathQuery, readablePath } from './remotePath';

describe('remote paths', () => {
  const exact = exactPath('L3Nydi9jYWbpLnR4dA=='); // "/srv/caf\xe9.txt"

  it('sends an exact path as pathBase64 and any other path as itself', () => {
    expect(pathField(exact)).toEqual({ pathBase64: 'L3Nydi9jYWbpLnR4dA==' });
    expect(pathQuery(exact)).toBe('pathBase64=L3Nydi9jYWbpLnR4dA%3D%3D');
    expect(pathField('/srv/a b?.env')).toEqual({ path: '/srv/a b?.env' });
    expect(pathQuery('/srv/a b?.env')).toBe('path=%2Fsrv%2Fa%20b%3F.env');
  });

  it('reads an exact path with replacement characters, and leaves other paths alone', () => {
    expect(readablePath(exact)).toBe('/srv/caf\uFFFD.txt');
    expect(readablePath('/srv/app/.env')).toBe('/srv/app/.env');
  });
});
