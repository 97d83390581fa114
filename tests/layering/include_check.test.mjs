// The include check on a small tree of its own: what a link passes on, what it keeps, outside
// headers, faces, tests held to their folder's library, and the layers of the links and the README.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { check } from './include_check.mjs';

// a <- b (PUBLIC) <- c (PRIVATE, with y) <- d (PUBLIC); a links x privately; b links e privately;
// b shows one face; e declares none. Layers: a and e, then b and c, then d.
const graph = (root) => ({
  source_dir: root,
  libraries: ['lib_a', 'lib_b', 'lib_c', 'lib_d', 'lib_e'],
  targets: {
    lib_a: { folder: 'a', exclude: ['unbuilt'], links: ['Ext::x'], interface: [] },
    lib_b: { folder: 'b', links: ['lib_a', 'lib_e'], interface: ['lib_a'] },
    lib_c: { folder: 'c', links: ['lib_b', 'Ext::y'], interface: [] },
    lib_d: { folder: 'd', links: ['lib_c'], interface: ['lib_c'] },
    lib_e: { folder: 'e', links: [], interface: [] },
    'Ext::x': { interface: ['Ext::z'] },
    pm_test_support: { sources: ['tests/support/s.cpp'], links: ['lib_d'], interface: ['lib_d'] },
  },
  outside_headers: ['x/=Ext::x', 'y.h=Ext::y', 'z.h=Ext::z', 'gtest/=GTest::gtest'],
  faces: { a: ['a/a.hpp'], b: ['b/face.hpp'], c: ['c/c.hpp'], d: ['d/d.hpp'] },
  layers: [['a', 'e'], ['b', 'c'], ['d']],
  test_targets: ['pm_test_support'],
  test_layer: ['GTest::gtest'],
  test_folder_libraries: { 'a/wide': 'lib_d' },
});

const headers = ['src/a/unbuilt/u.hpp', 'src/a/a.hpp', 'src/b/face.hpp', 'src/b/internal.hpp', 'src/c/c.hpp',
                 'src/d/d.hpp', 'src/e/e.hpp', 'tests/support/s.hpp'];

// The layer list as a README writes it: links and asides in parentheses name no folder of a layer,
// a bullet may go on over lines, and the list ends at the first line that is no bullet.
const README = `# The tree

The folders of \`src/\` as layers, from the ground up: a folder links only its own layer and below.

- [\`a/\`](src/a/README.md) and \`e/\` (the ground; \`a/unbuilt/\` is not built
  everywhere, \`e/\` shows \`b/\` no face).
- \`b/\` and \`c/\`: the middle.
- \`d/\`.

Then other bullets:
- \`x/\`
`;

function writeTree(root, files) {
  for (const path of files) {
    mkdirSync(join(root, dirname(path)), { recursive: true });
    writeFileSync(join(root, path), '#pragma once\n');
  }
  writeFileSync(join(root, 'README.md'), README);
}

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
  ['src/b/faceless.cpp', '#include "e/e.hpp"', 'e/ declares no faces'],
  ['src/e/own.cpp', '#include "e/e.hpp"', null],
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
    writeTree(root, [...headers, ...cases.map(([f]) => f)]);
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

// [what is changed, a change to the graph, a change to the README, the violations it makes]
const layerCases = [
  ['nothing', null, null, []],
  ['a link within its layer', (g) => g.targets.lib_c.links.push('lib_b'), null, []],
  ['a link to a layer above', (g) => g.targets.lib_a.links.push('lib_c'), null,
   ['lib_a (layer 1, a/) links lib_c (layer 2, c/), a layer above it']],
  ['a link passed on from a layer above', (g) => g.targets.lib_e.interface.push('lib_d'), null,
   ['lib_e (layer 1, e/) links lib_d (layer 3, d/), a layer above it']],
  ['a library in no layer', (g) => g.layers.pop(), (r) => r.replace('- `d/`.\n', ''),
   ['PM_LAYERS: d/ (lib_d) is in no layer']],
  ['a layer folder of no library', (g) => g.layers[2].push('gone'), (r) => r.replace('- `d/`.', '- `d/`, `gone/`.'),
   ['PM_LAYERS: gone/ is the folder of no library']],
  ['a folder in two layers', (g) => g.layers[2].push('a'), (r) => r.replace('- `d/`.', '- `d/` and `a/`.'),
   ['PM_LAYERS: a/ is in layers 1 and 3']],
  ['a folder in another layer of the README', null,
   (r) => r.replace('and `c/`:', ':').replace('- `d/`.', '- `c/`, `d/`.'),
   ['README.md: layer 2 of the layer list names b, PM_LAYERS b, c',
    'README.md: layer 3 of the layer list names c, d, PM_LAYERS d']],
  ['a layer missing from the README', null, (r) => r.replace('- `d/`.\n', ''),
   ['README.md: layer 3 of the layer list names nothing, PM_LAYERS d']],
  ['no layer list in the README', null, (r) => r.replace('layers, from the ground up', 'layers'),
   ['README.md: no layer list']],
  ['a face that is no header of its folder', (g) => g.faces.c.push('c/gone.hpp', 'b/face.hpp'), null,
   ['pm_faces(c): c/gone.hpp is no header of c/', 'pm_faces(c): b/face.hpp is no header of c/']],
];

test('links keep to the layers, and the README lists them', () => {
  for (const [what, changeGraph, changeReadme, reasons] of layerCases) {
    const root = mkdtempSync(join(tmpdir(), 'include-check-layers-'));
    try {
      writeTree(root, headers);
      if (changeReadme) writeFileSync(join(root, 'README.md'), changeReadme(README));
      const g = graph(root);
      changeGraph?.(g);
      const { violations } = check(g);
      assert.equal(violations.length, reasons.length, `${what}: ${violations.join(' | ') || 'no violation'}`);
      for (const reason of reasons)
        assert.ok(violations.some((v) => v.includes(reason)), `${what}: ${violations.join(' | ') || 'no violation'}`);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }
});
