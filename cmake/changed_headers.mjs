// Prints the headers of src/ (paths below it, one a line) that a change against main may have
// left failing alone: each header the change touched, and every header that includes one of
// them, directly or through others. Prints "all" when there is no main to compare with, or when
// the change touched how the headers are checked.
//
// The change is the work tree against where it left main (the merge base of HEAD and origin/main,
// or main); on main itself (or a detached HEAD at its tip), against its first parent, so the
// build of a merge checks what the merge brought in.
//
// usage: node changed_headers.mjs <source-dir>
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join, dirname, relative } from 'node:path';

// Files whose change may make any header fail alone (the check's own flags and headers).
const CHECK_FILES = ['cmake/header_check.cmake', 'cmake/toolchain.cmake', 'cmake/dependencies.cmake'];

function git(root, ...args) {
  try {
    return execFileSync('git', ['-C', root, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return null;
  }
}

function lines(text) {
  return text ? text.split('\n').filter(Boolean) : [];
}

function base(root) {
  const head = git(root, 'rev-parse', '--verify', '-q', 'HEAD');
  if (!head) return null;
  for (const ref of ['origin/main', 'main']) {
    if (!git(root, 'rev-parse', '--verify', '-q', ref)) continue;
    const fork = git(root, 'merge-base', 'HEAD', ref);
    if (!fork) continue;
    // A branch not yet moved from main's tip has only its uncommitted work to check.
    const branch = git(root, 'rev-parse', '--abbrev-ref', 'HEAD');
    if (fork !== head || (branch !== 'main' && branch !== 'HEAD')) return fork;
    return git(root, 'rev-parse', '--verify', '-q', 'HEAD^');
  }
  return null;
}

// Every header below src/, by its path below src/.
function headers(src) {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name.endsWith('.hpp')) found.push(relative(src, path));
    }
  };
  walk(src);
  return found.sort();
}

// The project headers a header includes (quoted includes, below src/ or beside the header).
function includesOf(src, header, known) {
  const text = readFileSync(join(src, header), 'utf8');
  const found = [];
  for (const match of text.matchAll(/^\s*#\s*include\s*"([^"]+)"/gm)) {
    const name = match[1];
    const beside = join(dirname(header), name);
    if (known.has(name)) found.push(name);
    else if (known.has(beside)) found.push(beside);
  }
  return found;
}

function affected(all, includes, changed) {
  const result = new Set(changed.filter((h) => includes.has(h)));
  let grew = true;
  while (grew) {
    grew = false;
    for (const header of all) {
      if (result.has(header)) continue;
      if (includes.get(header).some((inc) => result.has(inc))) {
        result.add(header);
        grew = true;
      }
    }
  }
  return [...result].sort();
}

export function headersToCheck(root) {
  const src = join(root, 'src');
  const from = base(root);
  if (!from) return ['all'];
  const diff = git(root, 'diff', '--name-only', from, '--');
  const untracked = git(root, 'ls-files', '--others', '--exclude-standard');
  if (diff === null || untracked === null) return ['all'];
  const changed = [...lines(diff), ...lines(untracked)];
  if (changed.some((path) => CHECK_FILES.includes(path))) return ['all'];
  const all = headers(src);
  const known = new Set(all);
  const includes = new Map(all.map((h) => [h, includesOf(src, h, known)]));
  const touched = changed
    .filter((path) => path.startsWith('src/') && path.endsWith('.hpp') && existsSync(join(root, path)))
    .map((path) => path.slice('src/'.length));
  return affected(all, includes, touched);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  for (const line of headersToCheck(process.argv[2])) console.log(line);
}
