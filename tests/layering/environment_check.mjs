// Checks that src/ reads the process environment in two places only: src/app/, which reads it once
// at start-up into the settings value it hands out, and the spawn function, which builds a child's
// environment from ours. Anywhere else a call of getenv, g_getenv or secure_getenv, or a use of
// environ, fails the check (comments and string literals do not count).
// Usage: node environment_check.mjs <source dir>
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { pathToFileURL } from 'node:url';

export const ALLOWED = ['src/app/', 'src/platform/spawn.cpp'];
const SOURCE_FILE = /\.(cpp|cc|hpp|h|inc|ipp)$/;
const READ = /\b(getenv|g_getenv|secure_getenv|environ)\b/g;

// The text with comments and string and character literals blanked out, lines kept.
export function code_only(text) {
  let out = '';
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const next = text[i + 1];
    if (c === '/' && next === '/') {
      while (i < text.length && text[i] !== '\n') i++;
    } else if (c === '/' && next === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? text.length : end + 2;
      out += text.slice(i, stop).replace(/[^\n]/g, ' ');
      i = stop;
    } else if (c === 'R' && next === '"') {
      const open = text.indexOf('(', i + 2);
      const delimiter = text.slice(i + 2, open);
      const end = text.indexOf(')' + delimiter + '"', open);
      const stop = end < 0 ? text.length : end + delimiter.length + 2;
      out += text.slice(i, stop).replace(/[^\n]/g, ' ');
      i = stop;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < text.length && text[j] !== c && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      out += ' '.repeat(j + 1 - i);
      i = j + 1;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

// Every read of the environment outside the allowed places, as "<path>:<line>: <name>".
export function check(root, files) {
  const problems = [];
  for (const path of files) {
    if (!path.startsWith('src/') || ALLOWED.some((a) => (a.endsWith('/') ? path.startsWith(a) : path === a))) continue;
    const lines = code_only(readFileSync(join(root, path), 'utf8')).split('\n');
    lines.forEach((line, n) => {
      for (const m of line.matchAll(READ)) problems.push(`${path}:${n + 1}: ${m[1]}`);
    });
  }
  return problems;
}

function sources(root, dir = 'src') {
  const out = [];
  for (const entry of readdirSync(join(root, dir), { withFileTypes: true })) {
    const path = `${dir}/${entry.name}`;
    if (entry.isDirectory()) out.push(...sources(root, path));
    else if (SOURCE_FILE.test(entry.name)) out.push(path);
  }
  return out;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const root = process.argv[2];
  const problems = check(root, sources(root));
  for (const p of problems)
    console.error(`${p}: the environment is read only in src/app/ and the spawn function; take the value as an argument`);
  process.exit(problems.length ? 1 : 0);
}
