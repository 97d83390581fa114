// Which headers a build without the cache compiles alone, in a small repository of its own: a
// touched header with every header that includes it, new headers, main's own tip, and the cases
// that check all.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { headersToCheck } from './changed_headers.mjs';

function repo() {
  const root = mkdtempSync(join(tmpdir(), 'changed-headers-'));
  const git = (...args) =>
    execFileSync('git', ['-C', root, '-c', 'user.name=t', '-c', 'user.email=t@t', ...args], { stdio: 'ignore' });
  const write = (files) => {
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(join(root, dirname(path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
  };
  git('init', '-q', '-b', 'main');
  // b includes a by its path below src/, d includes b beside it; c stands apart.
  write({
    'src/x/a.hpp': '#pragma once\n',
    'src/y/b.hpp': '#pragma once\n#include "x/a.hpp"\n',
    'src/y/d.hpp': '#pragma once\n#include "b.hpp"\n',
    'src/z/c.hpp': '#pragma once\n#include <map>\n',
    'src/z/c.cpp': '#include "z/c.hpp"\n',
    'cmake/header_check.cmake': '\n',
  });
  git('add', '-A');
  git('commit', '-qm', 'first');
  return { root, git, write };
}

// [what happens after the first commit, the headers to check]
const cases = [
  ['a branch touches a header', ({ git, write }) => {
    git('checkout', '-qb', 'work');
    write({ 'src/x/a.hpp': '#pragma once\n#include <string>\n' });
    git('commit', '-qam', 'a');
  }, ['x/a.hpp', 'y/b.hpp', 'y/d.hpp']],
  ['uncommitted and new headers count; sources do not', ({ git, write }) => {
    git('checkout', '-qb', 'work');
    write({ 'src/z/c.hpp': '#pragma once\n', 'src/z/e.hpp': '#include "z/c.hpp"\n', 'src/z/c.cpp': '\n' });
  }, ['z/c.hpp', 'z/e.hpp']],
  ['main\'s own tip: against its first parent', ({ git, write }) => {
    write({ 'src/y/d.hpp': '#pragma once\n' });
    git('commit', '-qam', 'd');
  }, ['y/d.hpp']],
  ['nothing changed on a branch', ({ git }) => git('checkout', '-qb', 'work'), []],
  ['the check itself changed', ({ git, write }) => {
    git('checkout', '-qb', 'work');
    write({ 'cmake/header_check.cmake': '# more\n' });
  }, ['all']],
  ['no main to compare with', ({ git }) => git('branch', '-qm', 'main', 'other'), ['all']],
  ['main\'s first commit', () => {}, ['all']],
];

test('a build without the cache checks what a change against main may have broken', () => {
  for (const [what, change, want] of cases) {
    const r = repo();
    try {
      change(r);
      assert.deepEqual(headersToCheck(r.root), want, what);
    } finally {
      rmSync(r.root, { recursive: true, force: true });
    }
  }
});
