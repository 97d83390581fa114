// Refuses a string literal naming config.json or one of its siblings ("config.json.bak",
// "config.json.tmp", "config.json.lock", a temporary "config.json.tmp.<kind>") outside the file's
// one door, core/config_io: a path joined by hand (data / "config.json", "<dir>/config.json")
// bypasses the door's read rules, its fall-back copies and its locked write. Texts that only
// mention the file ("Cannot read config.json: ") are no path. The JSON parse check blanks every
// literal, so this one reads them itself; comments do not count.
// Usage: node config_json_check.mjs <source dir>
import { pathToFileURL } from 'node:url';

import { checkSources, lexSource } from './json_parse_check.mjs';

// The door, where the names are written once.
export const DOOR = ['src/core/config_io.hpp', 'src/core/config_io.cpp'];

const NAME = /^(?:\S*\/)?config\.json(?:\.(?:bak|tmp|lock)(?:\.\S*)?)?$/;

// Each literal of one file's text that names the settings file or a sibling: [line, literal].
export function configNames(text) {
  return lexSource(text).literals.filter(([, contents]) => NAME.test(contents)).map(([line, contents]) => [line, `"${contents}"`]);
}

// The violations under `root`/src, outside the door. The tables that keep the file from being
// handed out take its names from the door too (core::kConfigSiblingNames).
export function check(root) {
  return checkSources(root, (path) => DOOR.includes(path), (text) => configNames(text),
                      (shown, line, what) => `${shown}:${line}: ${what} names the settings file outside its door; take ` +
                                             'the path from core::config_json_path, the value from core::read_config_file ' +
                                             '(or read_config_with_fall_back), and write through core::with_config_lock ' +
                                             '(core/config_io.hpp)');
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { violations, files } = check(process.argv[2]);
  for (const v of violations) console.log(v);
  console.log(`config.json check: ${files} files, ${violations.length} names of the settings file outside core/config_io`);
  process.exit(violations.length ? 1 : 0);
}
