// The config.json check on texts of its own, and on a small tree: which literals name the settings
// file, which only mention it, and that the door alone may name it.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { check, configNames } from './config_json_check.mjs';

// [code, the names found in it as "line literal"]
const cases = [
  ['auto p = data / "config.json";', ['1 "config.json"']],
  ['read(dir / "config.json.bak");\nread(dir / "config.json.tmp");\nlock(dir / "config.json.lock");',
   ['1 "config.json.bak"', '2 "config.json.tmp"', '3 "config.json.lock"']],
  ['auto p = home / ".pelloMarix/config.json";\nauto q = "/config.json";', ['1 ".pelloMarix/config.json"', '2 "/config.json"']],
  ['auto t = dir / "config.json.tmp.appcore";', ['1 "config.json.tmp.appcore"']],
  ['auto p = R"(config.json)";\nauto w = u8"config.json";', ['1 "config.json"', '2 "config.json"']],
  // Texts that mention the file, other files, and names that only end alike.
  ['error("[config-io] Cannot read config.json: " + why);\nwarn("not found in config.json");', []],
  ['auto s = dir / "skills-config.json";\nauto m = dir / "config.jsonl";\nauto b = "config.json.backup";', []],
  // Comments are no code; a literal after a multi-line comment keeps its line.
  ['// data / "config.json"\n/* "config.json.bak"\n */ int x;\nauto p = d / "config.json";', ['4 "config.json"']],
  ["char q = '\"'; auto p = d / \"config.json\";\nint n = 1'000;", ['1 "config.json"']],
];

test('literals naming the settings file are found, texts that mention it are not', () => {
  for (const [code, want] of cases)
    assert.deepEqual(configNames(code).map(([line, what]) => `${line} ${what}`), want, code);
});

test('the tree check refuses the names outside the door, a table of them included', () => {
  const root = mkdtempSync(join(tmpdir(), 'config-json-check-'));
  try {
    const files = {
      'src/core/config_io.cpp': 'constexpr std::string_view kConfigFileName = "config.json";\n',
      'src/core/config_io.hpp': '// <data>/config.json\n',
      'src/management_api/bot_routes.cpp':
        'constexpr std::array kFiles{"config.json",\n                           "config.json.bak"};\nauto p = d / "config.json";\n',
      'src/im/model/store.cpp': 'auto path = core::config_json_path(data_dir);\n',
      'src/desktop/prefs.cpp': '#include "core/config_io.hpp"\n\nauto text = read_whole_file(*data / "config.json");\n',
    };
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(join(root, dirname(path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    const { violations, files: seen } = check(root);
    assert.equal(seen, 3);
    assert.equal(violations.length, 4);
    assert.match(violations[0], /^src\/desktop\/prefs\.cpp:3: "config\.json" names the settings file outside its door; take the path from core::config_json_path/);
    // A table of the names is held to the rule as well: it takes them from the door.
    assert.match(violations[1], /^src\/management_api\/bot_routes\.cpp:1: "config\.json" names the settings file/);
    assert.match(violations[2], /^src\/management_api\/bot_routes\.cpp:2: "config\.json\.bak" names the settings file/);
    assert.match(violations[3], /^src\/management_api\/bot_routes\.cpp:3: "config\.json" names the settings file/);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
