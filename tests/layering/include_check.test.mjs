// The include check on a small tree of its own: what a link passes on, what it keeps, outside
// headers, faces, and tests held to their folder's library.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { check } from './include_check.mjs';

// a <- b (PUBLIC) <- c (PRIVATE, with y) <- d (PUBLIC); a links x privately; b shows one face.
const graph = (root) => ({
  source_dir: root,
  libraries: ['lib_a', 'lib_b', 'lib_c', 'lib_d'],
  targets: {
    lib_a: { folder: 'a', exclude: ['unbuilt'], links: ['Ext::x'], interface: [] },
    lib_b: { folder: 'b', links: ['lib_a'], interface: ['lib_a'] },
    lib_c: { folder: 'c', links: ['lib_b', 'Ext::y'], interface: [] },
    lib_d: { folder: 'd', links: ['lib_c'], interface: ['lib_c'] },
    'Ext::x': { interface: ['Ext::z'] },
    pm_test_support: { sources: ['tests/support/s.cpp'], links: ['lib_d'], interface: ['lib_d'] },
  },
  outside_headers: ['x/=Ext::x', 'y.h=Ext::y', 'z.h=Ext::z', 'gtest/=GTest::gtest'],
  faces: { b: ['b/face.hpp'] },
  test_targets: ['pm_test_support'],
  test_layer: ['GTest::gtest'],
  test_folder_libraries: { 'a/wide': 'lib_d' },
});

const headers = ['src/a/unbuilt/u.hpp', 'src/a/a.hpp', 'src/b/face.hpp', 'src/b/internal.hpp', 'src/c/c.hpp', 'src/d/d.hpp', 'tests/support/s.hpp'];

// [file, include line, the reason of the violation or null]
const cases = [
  ['src/b/direct.cpp', '#include "a/a.hpp"', null],
  ['src/c/public_chain.cpp', '#include "a/a.hpp"', null],
  ['src/d/private_kept.cpp', '#include "b/face.hpp"', 'a header of lib_b, which lib_d does not link'],
  ['src/a/own_outside.cpp', '#include <x/x.h>', null],
  ['src/a/outside_interface.cpp', '#include <z.h>', null],
  ['src/b/outside_private.cpp', '#include <x/x.h>', 'a header of Ext::x, which lib_b does not link'],
  ['src/c/outside_direct.cpp', '  #  include <y.h>', null],
  ['src/a/unknown.cpp', '#include <frob.h>', 'a header of no declared library'],
  ['src/a/system.cpp', '#include <vector>\n#include <sys/types.h>\n#include <unistd.h>', null],
  ['src/a/upward.cpp', '#include "c/c.hpp"', 'a header of lib_c, which lib_a does not link'],
  ['src/c/not_face.cpp', '#include "b/internal.hpp"', 'not a face of b/'],
  ['src/c/face.cpp', '#include "b/face.hpp"', null],
  ['src/b/inside.cpp', '#include "b/internal.hpp"', null],
  ['src/b/relative.cpp', '#include "internal.hpp"', null],
  ['src/a/missing.cpp', '#include "a/none.hpp"', 'no such header'],
  ['src/a/test_header.cpp', '#include <support/s.hpp>', 'a header of no declared library'],
  ['tests/c/internal_test.cpp', '#include "b/internal.hpp"', null],
  ['tests/c/private_test.cpp', '#include <y.h>', null],
  ['tests/a/upward_test.cpp', '#include "c/c.hpp"', 'a header of lib_c, which lib_a does not link'],
  ['tests/a/layer_test.cpp', '#include <gtest/gtest.h>\n#include "support/s.hpp"', null],
  // The test layer links every library, but a test is held to its own folder's.
  ['tests/a/through_layer_test.cpp', '#include "d/d.hpp"', 'a header of lib_d, which lib_a does not link'],
  ['tests/b/through_layer_test.cpp', '#include "c/c.hpp"', 'a header of lib_c, which lib_b does not link'],
  ['tests/support/s.cpp', '#include "c/c.hpp"', null],
  // Tests declared to drive a library above their own reach it, and keep their own folder's links.
  ['tests/a/wide/drives_test.cpp', '#include "c/c.hpp"\n#include <x/x.h>', null],
  ['tests/a/wide/beyond_test.cpp', '#include <y.h>', 'a header of Ext::y, which lib_a does not link'],
  // Not built here: neither its files nor the guarded includes of them are judged.
  ['src/a/unbuilt/u.cpp', '#include "d/d.hpp"', null],
  ['src/a/guarded.cpp', '#include "a/unbuilt/u.hpp"', null],
];

test('includes are judged by the link graph and the faces', () => {
  const root = mkdtempSync(join(tmpdir(), 'include-check-'));
  try {
    for (const path of [...headers, ...cases.map(([f]) => f)]) {
      mkdirSync(join(root, dirname(path)), { recursive: true });
      writeFileSync(join(root, path), '#pragma once\n');
    }
    for (const [file, text] of cases) writeFileSync(join(root, file), text + '\n');
    const { violations } = check(graph(root));
    for (const [file, , reason] of cases) {
      const found = violations.filter((v) => v.startsWith(file + ':'));
      if (reason === null) assert.deepEqual(found, [], file);
      else assert.ok(found.length === 1 && found[0].includes(reason), `${file}: ${found.join(' | ') || 'no violation'}`);
    }
    assert.equal(violations.length, cases.filter(([, , r]) => r).length, violations.join('\n'));
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
