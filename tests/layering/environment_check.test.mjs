// The environment check on texts of its own, and on a small tree: what counts as a read of the
// environment, what does not, and that src/app/ and the spawn function may read it (only src/app/
// the temporary directory).
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { check, environmentReads } from './environment_check.mjs';

// [code, the reads found in it as "line name"]
const cases = [
  ['const char* home = std::getenv("HOME");', ['1 getenv']],
  ['auto v = ::secure_getenv("X");\nbool d = g_getenv("DISPLAY") != nullptr;', ['1 secure_getenv', '2 g_getenv']],
  ['extern char** environ;\nfor (char** e = environ; *e; ++e) {}', ['1 environ', '2 environ']],
  // The standard library's temporary directory is TMPDIR's.
  ['std::error_code ec;\nauto dir = std::filesystem::temp_directory_path(ec);', ['2 temp_directory_path']],
  // Names that only contain the words, and the words in comments and literals.
  ['Environment env = Environment::of_process();\nauto e = child_environment(changes);', []],
  ['auto v = my_getenv_like(x); int environs = 0; auto t = temp_directory_paths();', []],
  ['// getenv("HOME") is read in app/\n/* environ */ log("getenv failed");', []],
  ['// not fs::temp_directory_path(): TMPDIR comes with the settings\nlog("temp_directory_path");', []],
];

test('reads of the environment are calls and uses, outside comments and literals', () => {
  for (const [code, want] of cases)
    assert.deepEqual(environmentReads(code).map(([line, name]) => `${line} ${name}`), want, code);
});

test('the tree check refuses a read outside src/app/ and the spawn function, and the temporary directory in the latter', () => {
  const root = mkdtempSync(join(tmpdir(), 'environment-check-'));
  try {
    const files = {
      'src/app/environment.cpp': 'extern char** environ;\nauto h = std::getenv("HOME");\nauto t = fs::temp_directory_path();\n',
      'src/platform/spawn.cpp': 'extern char** environ;\nauto t = fs::temp_directory_path();\n',
      'src/platform/screenshot.cpp': '#include <cstdlib>\n\nauto dir = std::getenv("TMPDIR");\n',
      'src/shell/gtk/page_channel.cpp': 'bool tools = g_getenv("PELLOMARIX_DEVTOOLS");\n',
      'src/core/app_dirs.cpp': 'AppDirs of(const Environment& env) { return env.dirs; }\n',
    };
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(join(root, dirname(path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    const { violations, files: seen } = check(root);
    assert.equal(seen, 4);
    assert.deepEqual(violations.map((v) => v.split(' reads ')[0]), [
      'src/platform/screenshot.cpp:3: getenv',
      'src/platform/spawn.cpp:2: temp_directory_path',
      'src/shell/gtk/page_channel.cpp:1: g_getenv',
    ]);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
