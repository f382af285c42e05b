// @ts-check
// The toolchain probe: one POSIX shell script that reports the offered tools of a machine as "key=value" lines.
// Plain JavaScript with declarations beside it, so that the interface imports it and the control plane's build
// runs it under Node to embed the very same script; there is no second copy of the script anywhere.
import catalog from '../../../catalog/tools.json' with { type: 'json' };

/** Single-quotes a text for the shell. @param {string} s */
function q(s) {
  return `'${s.replace(/'/g, `'\\''`)}'`;
}

/** A catalogue path for the shell: "$HOME/..." and home-relative paths expand HOME, absolute ones stay. @param {string} p */
function homePath(p) {
  if (p.startsWith('$HOME/')) return `"$HOME"/${q(p.slice(6))}`;
  if (p.startsWith('/')) return q(p);
  return `"$HOME"/${q(p)}`;
}

const HELPERS = String.raw`mavo_clean() {
  LC_ALL=C sed "s|$MAVO_ESC\[[0-9;?]*[ -/]*[@-~]||g; s|$MAVO_ESC][^$MAVO_BEL]*$MAVO_BEL||g"
}
mavo_flat() {
  LC_ALL=C tr '\r\n' '  ' | LC_ALL=C tr -s ' ' | LC_ALL=C sed 's/^ //; s/ $//'
}
mavo_run() {
  mavo_seq=$((mavo_seq + 1))
  mavo_f=$(mktemp 2>/dev/null) || mavo_f="/tmp/mavo-probe-$$-$mavo_tag-$mavo_seq"
  if [ -n "$MAVO_TL" ]; then
    "$MAVO_TL" -k 2 "$MAVO_T" "$@" >"$mavo_f" 2>&1 </dev/null
    mavo_s=$?
  else
    "$@" >"$mavo_f" 2>&1 </dev/null &
    mavo_p=$!
    ( sleep "$MAVO_T"; kill -TERM "$mavo_p" ) >/dev/null 2>&1 &
    mavo_w=$!
    wait "$mavo_p"
    mavo_s=$?
    kill "$mavo_w" >/dev/null 2>&1
    wait "$mavo_w" 2>/dev/null
  fi
  dd if="$mavo_f" bs="$MAVO_CAP" count=1 2>/dev/null
  rm -f "$mavo_f"
  return "$mavo_s"
}
mavo_real() {
  mavo_r=$1
  mavo_n=0
  while [ -L "$mavo_r" ] && [ "$mavo_n" -lt 12 ]; do
    mavo_t=$(readlink "$mavo_r" 2>/dev/null) || break
    case "$mavo_t" in
      /*) mavo_r=$mavo_t ;;
      *) mavo_r="$(dirname "$mavo_r")/$mavo_t" ;;
    esac
    mavo_n=$((mavo_n + 1))
  done
  printf '%s' "$mavo_r"
}
mavo_find() {
  mavo_tag=$1
  mavo_seq=0
  mavo_path=$(command -v "$2" 2>/dev/null) || mavo_path=
  case "$mavo_path" in /*) ;; *) mavo_path= ;; esac
  shift 2
  if [ -n "$mavo_path" ]; then
    printf '%s.on_path=true\n' "$mavo_tag"
  else
    for mavo_c in "$@"; do
      if [ -f "$mavo_c" ] && [ -x "$mavo_c" ]; then mavo_path=$mavo_c; break; fi
    done
    [ -n "$mavo_path" ] || { printf '%s.found=false\n' "$mavo_tag"; return 1; }
    printf '%s.on_path=false\n' "$mavo_tag"
  fi
  printf '%s.found=true\n%s.path=%s\n' "$mavo_tag" "$mavo_tag" "$mavo_path"
  printf '%s.real_path=%s\n' "$mavo_tag" "$(mavo_real "$mavo_path")"
  mavo_out=$(mavo_run "$mavo_path" --version)
  printf '%s.version_status=%s\n' "$mavo_tag" "$?"
  printf '%s.version_raw=%s\n' "$mavo_tag" "$(printf '%s' "$mavo_out" | mavo_clean | mavo_flat)"
  return 0
}
mavo_config() {
  for mavo_c in "$@"; do
    [ -e "$mavo_c" ] && printf '%s.config=%s\n' "$mavo_tag" "$mavo_c"
  done
  return 0
}`;

/** @param {boolean} includeAccount */
function redaction(includeAccount) {
  if (includeAccount) return '';
  const rules = ['email', 'orgId', 'orgName'].map(
    (k) => `s/"${k}"[[:space:]]*:[[:space:]]*"[^"\\\\]*\\(\\\\.[^"\\\\]*\\)*"/"${k}": "[redacted]"/g`,
  );
  return ` | LC_ALL=C sed '${rules.join('; ')}'`;
}

/**
 * The sign-in probe of the tools that have one; each runs only when the tool was found.
 * @param {string} id
 * @param {{ includeAccount: boolean; deep: boolean }} o
 */
function signInProbe(id, o) {
  switch (id) {
    case 'claude':
      return [
        '    mavo_out=$(mavo_run "$mavo_path" auth status --json)',
        '    printf \'claude.auth_status=%s\\n\' "$?"',
        `    printf 'claude.auth_json=%s\\n' "$(printf '%s' "$mavo_out" | mavo_clean | mavo_flat${redaction(o.includeAccount)})"`,
      ];
    case 'codex':
      return [
        '    mavo_out=$(mavo_run "$mavo_path" login status)',
        '    printf \'codex.auth_status=%s\\n\' "$?"',
        '    printf \'codex.auth_text=%s\\n\' "$(printf \'%s\' "$mavo_out" | mavo_clean | mavo_flat)"',
        ...(o.deep
          ? [
              '    mavo_out=$(mavo_run "$mavo_path" doctor)',
              '    printf \'codex.doctor=%s\\n\' "$(printf \'%s\' "$mavo_out" | mavo_clean | mavo_flat)"',
            ]
          : []),
      ];
    case 'opencode':
      return [
        '    mavo_out=$(mavo_run "$mavo_path" auth list)',
        '    printf \'opencode.auth_status=%s\\n\' "$?"',
        '    mavo_out=$(printf \'%s\\n\' "$mavo_out" | mavo_clean | LC_ALL=C tr -d \'\\r\')',
        "    printf '%s\\n' \"$mavo_out\" | LC_ALL=C sed -n 's/^[[:space:]]*\u25cf[[:space:]]*//p' | LC_ALL=C sed 's/[[:space:]]*$//; s/^/opencode.provider=/'",
        "    printf 'opencode.auth_summary=%s\\n' \"$(printf '%s\\n' \"$mavo_out\" | LC_ALL=C sed -n 's/.*[^0-9]\\([0-9][0-9]*\\) credential.*/\\1/p' | sed -n 1p)\"",
      ];
    default:
      return [];
  }
}

/**
 * @param {import('./catalog').ToolDefinition} t
 * @param {{ includeAccount: boolean; deep: boolean }} o
 */
function toolFunction(t, o) {
  const paths = t.knownPaths.map(homePath).join(' ');
  const configs = [...t.configPaths, toolEnvFile(t.id)].map(homePath).join(' ');
  const lines = [`mavo_probe_${t.id}() {`, `  if mavo_find ${q(t.id)} ${q(t.executable)} ${paths}; then`];
  lines.push(`    mavo_config ${configs}`);
  if (t.id === 'claude') lines.push('    mavo_claude_store');
  lines.push(...signInProbe(t.id, o));
  if (t.id === 'claude') lines.push('  else', '    mavo_claude_store');
  lines.push('  fi', '}');
  return lines.join('\n');
}

/** @param {import('./catalog').ToolDefinition} claude */
function claudeStore(claude) {
  const cred = claude.credentialFiles[0];
  const service = cred?.darwinKeychainService ?? 'Claude Code-credentials';
  return [
    'mavo_claude_store() {',
    '  if [ "$(uname -s 2>/dev/null)" = Darwin ]; then',
    `    if mavo_run security find-generic-password -s ${q(service)} >/dev/null 2>&1; then`,
    "      printf 'claude.credential_store=present\\n'",
    '    else',
    "      printf 'claude.credential_store=absent\\n'",
    '    fi',
    `  elif [ -e ${homePath(cred?.path ?? '.claude/.credentials.json')} ]; then`,
    "    printf 'claude.credential_store=present\\n'",
    '  fi',
    '}',
  ].join('\n');
}

/** @param {string} id */
export function toolEnvFile(id) {
  return `${catalog.toolEnvDir}${id}.env`;
}

/** @param {import('./probe').ProbeOptions} [options] */
export function buildProbeScript(options = {}) {
  const raw = Number(options.timeoutSeconds ?? 10);
  const timeout = Number.isFinite(raw) ? Math.min(3600, Math.max(1, Math.round(raw))) : 10;
  const o = { includeAccount: options.includeAccount === true, deep: options.deep === true };
  const offered = /** @type {import('./catalog').ToolDefinition[]} */ (catalog.tools).filter((t) =>
    catalog.offeredToolIds.includes(t.id),
  );
  const envNames = [...new Set(offered.flatMap((t) => t.authEnvVars))];
  const claude = offered.find((t) => t.id === 'claude');
  const out = [
    '#!/bin/sh',
    '# Mavo toolchain probe: reports coding tools as key=value lines; never prints credentials.',
    'set -u',
    `MAVO_T=${timeout}`,
    'MAVO_CAP=8192',
    'HOME=${HOME:-}',
    'MAVO_ESC=$(printf \'\\033\')',
    'MAVO_BEL=$(printf \'\\007\')',
    'if command -v timeout >/dev/null 2>&1; then MAVO_TL=timeout',
    'elif command -v gtimeout >/dev/null 2>&1; then MAVO_TL=gtimeout',
    'else MAVO_TL=; fi',
    'mavo_tag=host',
    'mavo_seq=0',
    HELPERS,
    ...(claude ? [claudeStore(claude)] : []),
    ...offered.map((t) => toolFunction(t, o)),
    "printf 'probe.version=1\\n'",
    "printf 'host.os=%s\\n' \"$(uname -s 2>/dev/null || echo unknown)\"",
    "printf 'host.arch=%s\\n' \"$(uname -m 2>/dev/null || echo unknown)\"",
    "printf 'host.shell=%s\\n' \"${SHELL:-unknown}\"",
    "printf 'host.home=%s\\n' \"$HOME\"",
    'if command -v tmux >/dev/null 2>&1; then',
    "  printf 'host.tmux=%s\\n' \"$(mavo_run tmux -V | mavo_flat)\"",
    'else',
    "  printf 'host.tmux=absent\\n'",
    'fi',

    'mavo_dir=$(mktemp -d 2>/dev/null) || { mavo_dir="/tmp/mavo-probe-dir-$$"; mkdir -m 700 "$mavo_dir" || exit 1; }',
    ...offered.map((t) => `mavo_probe_${t.id} >"$mavo_dir/${t.id}" 2>/dev/null &`),
    'wait',
    `for mavo_i in ${offered.map((t) => t.id).join(' ')}; do cat "$mavo_dir/$mavo_i" 2>/dev/null; done`,
    'rm -rf "$mavo_dir"',
    `for mavo_v in ${envNames.join(' ')}; do`,
    '  eval "mavo_x=\\${$mavo_v:-}"',
    '  [ -n "$mavo_x" ] && printf \'env.present=%s\\n\' "$mavo_v"',
    'done',
    "printf 'probe.complete=1\\n'",
    '',
  ];
  return out.join('\n');
}
