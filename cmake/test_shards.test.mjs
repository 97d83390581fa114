// The shard writer over a stand-in test program that lists typed, parameterised and split suites,
// from objects compiled in another clone.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const script = join(dirname(fileURLToPath(import.meta.url)), 'test_shards.mjs');

const suite = (name, tests) => ({ name, testsuite: tests.map(([t, file]) => ({ name: t, file, line: 1 })) });

function run(listing, folders) {
  const dir = mkdtempSync(join(tmpdir(), 'shards-'));
  try {
    writeFileSync(join(dir, 'listing.json'), JSON.stringify({ testsuites: listing }));
    const program = join(dir, 'program');
    writeFileSync(program, `#!/bin/sh\nfor a in "$@"; do case "$a" in --gtest_output=json:*) cp '${dir}/listing.json' "\${a#--gtest_output=json:}";; esac; done\n`);
    chmodSync(program, 0o755);
    const config = { home: dir, command_prefix: [], environment: ['HOME=/h'], folders };
    writeFileSync(join(dir, 'config.json'), JSON.stringify(config));
    const out = join(dir, 'out.cmake');
    const r = spawnSync(process.execPath, [script, join(dir, 'config.json'), program, out], { encoding: 'utf8' });
    const text = r.status === 0 ? readFileSync(out, 'utf8') : '';
    const tests = {};
    for (const m of text.matchAll(/add_test\(\[==\[([^\]]+)\]==\] .*--gtest_filter=([^\]]*)\]==\]\)/g)) tests[m[1]] = m[2];
    const props = {};
    for (const m of text.matchAll(/set_tests_properties\(\[==\[([^\]]+)\]==\] PROPERTIES (.*)\)/g)) props[m[1]] = m[2];
    return { status: r.status, stderr: r.stderr, tests, props };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const folder = (name, sources, extra = {}) => ({ name, shard: name.replace('/', '_'), sources, one_per_test: false, cost: 0, ...extra });

test('every listed test gets a shard of its folder', () => {
  const other = '/elsewhere/clone/tests';
  const twentyTests = Array.from({ length: 20 }, (_, i) => [`T${i}`, `${other}/a/plain_test.cpp`]);
  const { status, tests, props } = run(
    [
      suite('Plain', twentyTests),
      suite('Typed/0', [['Works', `${other}/a/typed_test.cpp`]]),
      suite('Prefix/Param', [['Case/0', `${other}/b/param_test.cpp`], ['Case/1', `${other}/b/param_test.cpp`]]),
      suite('Split', [['InA', `${other}/a/split_test.cpp`], ['InB', `${other}/b/split_test.cpp`]]),
      suite('Gtk', [['One', `${other}/shell/gtk/w_test.cpp`], ['Two', `${other}/shell/gtk/w_test.cpp`]]),
    ],
    [
      folder('a', ['tests/a/plain_test.cpp', 'tests/a/typed_test.cpp', 'tests/a/split_test.cpp']),
      folder('b', ['tests/b/param_test.cpp', 'tests/b/split_test.cpp'], { cost: 100 }),
      folder('shell/gtk', ['tests/shell/gtk/w_test.cpp'], { one_per_test: true }),
    ]);
  assert.equal(status, 0);
  // Twenty-two tests in a: two shards; a split suite names its tests one by one.
  assert.deepEqual(Object.keys(tests).sort(), ['a/0', 'a/1', 'b/0', 'shell_gtk/0', 'shell_gtk/1']);
  assert.equal(tests['a/0'], 'Plain.*:Typed/0.*:Split.InA');
  assert.equal(tests['b/0'], 'Prefix/Param.*:Split.InB');
  assert.equal(tests['shell_gtk/1'], 'Gtk.*');
  assert.match(props['a/1'], /GTEST_TOTAL_SHARDS=2;GTEST_SHARD_INDEX=1;HOME=\/h/);
  assert.match(props['b/0'], /COST 100/);
  assert.doesNotMatch(props['a/0'], /COST/);
  assert.match(props['shell_gtk/1'], /GTEST_TOTAL_SHARDS=2;GTEST_SHARD_INDEX=1/);
});

test('a test outside the folders fails with its name and file', () => {
  const { status, stderr } = run(
    [suite('Kept', [['Yes', '/c/tests/a/x_test.cpp']]), suite('Lost', [['InAHeader', '/c/tests/support/helpers.hpp']])],
    [folder('a', ['tests/a/x_test.cpp'])]);
  assert.equal(status, 1);
  assert.match(stderr, /Lost\.InAHeader \(\/c\/tests\/support\/helpers\.hpp:1\)/);
  assert.doesNotMatch(stderr, /Kept/);
});
