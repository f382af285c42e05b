import { describe, expect, it } from 'vitest';
import { detectedFolders, firstFolder, folderFromInput, folderPlaceholder, lastSegment, storedRoots } from './roots';

describe('open folders', () => {
  it.each([
    ['/srv/app/', { path: '/srv/app' }],
    ['  /srv/app//  ', { path: '/srv/app' }],
    ['/', { path: '/' }],
    ['///', { path: '/' }],
    ['srv/app', { error: 'Enter an absolute path, for example /home/dev/app' }],
    ['', { error: 'Enter an absolute path, for example /home/dev/app' }],
  ])('typed %j gives %j', (text, expected) => {
    expect(folderFromInput(text)).toEqual(expected);
  });

  it('tells an absent list from an empty one', () => {
    expect(storedRoots({})).toBeNull();
    expect(storedRoots({ editorRoots: 'nope' as unknown as string[] })).toBeNull();
    expect(storedRoots({ editorRoots: [] })).toEqual([]);
    expect(storedRoots({ editorRoots: ['/a', 3, 'rel'] as unknown as string[] })).toEqual(['/a']);
  });

  it('opens the first repository, else home, else nothing', () => {
    expect(firstFolder({ repositories: ['/r1', '/r2'], homeDirectory: '/home/u' })).toBe('/r1');
    expect(firstFolder({ repositories: [], homeDirectory: '/home/u' })).toBe('/home/u');
    expect(firstFolder({})).toBeNull();
  });

  it('offers detected folders not already open, home labelled Home', () => {
    const meta = { repositories: ['/home/u/app', '/srv/site/'], homeDirectory: '/home/u' };
    expect(detectedFolders(meta, ['/home/u/app'])).toEqual([
      { path: '/srv/site/', label: 'site' },
      { path: '/home/u', label: 'Home' },
    ]);
    expect(lastSegment('/')).toBe('/');
    expect(folderPlaceholder(meta)).toBe('/home/u/app');
    expect(folderPlaceholder({})).toBe('/home/dev/app');
  });
});
