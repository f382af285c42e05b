// The grammar of GitHub repository references: what a person may paste, and the owner/name form stored.
export interface GithubRepository {
  owner: string;
  name: string;
}

const SEGMENT = /^[A-Za-z0-9_][A-Za-z0-9_.-]{0,99}$/;
// Each ends with the host name and its separator; checked case-insensitively, only one is removed.
const HOST_FORMS = [
  /^ssh:\/\/git@github\.com[:/]/i,
  /^git@github\.com:/i,
  /^git:\/\/github\.com\//i,
  /^(?:https?:\/\/)?(?:www\.)?github\.com\//i,
];

export function parseGithubRepository(text: string): GithubRepository | null {
  let s = text.trim();
  if (s === '' || s.length > 300) return null;
  let hosted = false;
  for (const form of HOST_FORMS) {
    const m = form.exec(s);
    if (m) {
      s = s.slice(m[0].length);
      hosted = true;
      break;
    }
  }
  for (const cut of ['?', '#']) {
    const i = s.indexOf(cut);
    if (i >= 0) s = s.slice(0, i);
  }
  s = s.replace(/\.git$/i, '').replace(/\/+$/, '');
  const parts = s.split('/');
  if (hosted ? parts.length < 2 : parts.length !== 2) return null;
  const [owner, name] = parts;
  const ok = (p: string) => SEGMENT.test(p) && p !== '.' && p !== '..';
  if (!ok(owner) || !ok(name)) return null;
  return { owner, name };
}

export function formatGithubRepository(repo: GithubRepository): string {
  return `${repo.owner}/${repo.name}`;
}
