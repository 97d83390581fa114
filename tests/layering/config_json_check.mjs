// Refuses a string literal naming config.json or one of its siblings ("config.json.bak",
// "config.json.tmp", "config.json.lock", a temporary "config.json.tmp.<kind>") outside the file's
// one door, core/config_io: a path joined by hand (data / "config.json", "<dir>/config.json")
// bypasses the door's read rules, its fall-back copies and its locked write. Texts that only
// mention the file ("Cannot read config.json: ") are no path. The JSON parse check blanks every
// literal, so this one reads them itself; comments do not count.
// Usage: node config_json_check.mjs <source dir>
import { pathToFileURL } from 'node:url';

import { checkSources } from './json_parse_check.mjs';

// The door, where the names are written once.
export const DOOR = ['src/core/config_io.hpp', 'src/core/config_io.cpp'];

// Files that may still name the file, each with why.
export const ALLOWED = {
  // The media route's table of the data folder's files a chat may never be sent, matched by
  // identity: the settings file, every sibling a writer leaves, and sessions.json.
  'src/management_api/bot_routes.cpp': "the media route's protected-file table",
};

const NAME = /^(?:\S*\/)?config\.json(?:\.(?:bak|tmp|lock)(?:\.\S*)?)?$/;

// Each string literal of `text` with the line it starts on: [line, contents]. Raw literals are
// taken whole, the others with their escapes as written; comments and character literals are
// passed over.
export function stringLiterals(text) {
  const found = [];
  let line = 1;
  const count = (from, to) => {
    for (let k = from; k < to; ++k) if (text[k] === '\n') ++line;
  };
  for (let i = 0; i < text.length;) {
    const rest = text.slice(i, i + 2);
    const raw = /^(?:u8|[uUL])?R"/.exec(text.slice(i, i + 4));
    if (raw && !/\w/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('(', i + raw[0].length);
      const delimiter = ')' + text.slice(i + raw[0].length, open) + '"';
      const end = text.indexOf(delimiter, open);
      const stop = end < 0 ? text.length : end + delimiter.length;
      found.push([line, text.slice(open + 1, end < 0 ? text.length : end)]);
      count(i, stop);
      i = stop;
    } else if (rest === '//') {
      const end = text.indexOf('\n', i);
      i = end < 0 ? text.length : end;
    } else if (rest === '/*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? text.length : end + 2;
      count(i, stop);
      i = stop;
    } else if (text[i] === '"' || (text[i] === "'" && !/[0-9A-Fa-f]/.test(text[i - 1] ?? ''))) {
      // A quote after a hex digit is a digit separator (1'000), not a character literal.
      const quote = text[i];
      let j = i + 1;
      while (j < text.length && text[j] !== quote && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      if (quote === '"') found.push([line, text.slice(i + 1, j)]);
      count(i, j);  // an escaped line break inside the literal
      i = text[j] === quote ? j + 1 : j;
    } else {
      if (text[i] === '\n') ++line;
      ++i;
    }
  }
  return found;
}

// Each literal of one file's text that names the settings file or a sibling: [line, literal].
export function configNames(text) {
  return stringLiterals(text).filter(([, contents]) => NAME.test(contents)).map(([line, contents]) => [line, `"${contents}"`]);
}

// The violations under `root`/src, outside the door and the allowed files.
export function check(root) {
  return checkSources(root, (path) => DOOR.includes(path) || path in ALLOWED, configNames,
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
