// Refuses a parse by the JSON library outside src/pm/: JSON text is read through pm's parsers
// (pm/json_read.hpp), whose nesting limit keeps a deep document from the library's recursive
// copies, comparisons and dumps. A parse is a call of parse, accept, sax_parse or a from_<format>
// reader on a JSON type (Json, OrderedJson, nlohmann::json, nlohmann::ordered_json, basic_json<…>,
// or a name a file gives one of them with `using`), or the library's _json literal. Other types'
// parse functions (an error code's, a cron expression's) are no JSON parse.
// Usage: node json_parse_check.mjs <source dir>
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { pathToFileURL } from 'node:url';

const SOURCE_FILE = /\.(cpp|cc|hpp|h|inc|ipp)$/;
const JSON_TYPES = ['Json', 'OrderedJson', 'json', 'ordered_json', 'basic_json'];
const READERS = 'parse|accept|sax_parse|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson';

// The text with comments and the insides of string and character literals blanked (newlines
// kept, so line numbers hold); a literal's suffix stays, so "..."_json can still be seen. Beside
// it, each string literal with the line it starts on: [line, contents], a raw one whole, the
// others with their escapes as written.
export function lexSource(text) {
  let out = '';
  let line = 1;
  const literals = [];
  const emit = (chunk) => {
    out += chunk;
    for (const c of chunk) if (c === '\n') ++line;
  };
  for (let i = 0; i < text.length;) {
    const rest = text.slice(i, i + 2);
    const raw = /^(?:u8|[uUL])?R"/.exec(text.slice(i, i + 4));
    if (raw && !/\w/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('(', i + raw[0].length);
      const delimiter = ')' + text.slice(i + raw[0].length, open) + '"';
      const end = text.indexOf(delimiter, open);
      const stop = end < 0 ? text.length : end + delimiter.length;
      literals.push([line, text.slice(open + 1, end < 0 ? text.length : end)]);
      emit('""' + text.slice(i, stop).replace(/[^\n]/g, ''));
      i = stop;
    } else if (rest === '//') {
      const end = text.indexOf('\n', i);
      i = end < 0 ? text.length : end;
    } else if (rest === '/*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? text.length : end + 2;
      emit(text.slice(i, stop).replace(/[^\n]/g, ''));
      i = stop;
    } else if (text[i] === '"' || (text[i] === "'" && !/[0-9A-Fa-f]/.test(text[i - 1] ?? ''))) {
      // A quote after a hex digit is a digit separator (1'000), not a character literal.
      const quote = text[i];
      let j = i + 1;
      while (j < text.length && text[j] !== quote && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      if (quote === '"') literals.push([line, text.slice(i + 1, j)]);
      // An escaped line break inside the literal keeps its line.
      emit(quote + quote + text.slice(i + 1, j).replace(/[^\n]/g, ''));
      i = text[j] === quote ? j + 1 : j;
    } else {
      emit(text[i++]);
    }
  }
  return { code: out, literals };
}

export function codeOnly(text) {
  return lexSource(text).code;
}

// The names of JSON types in `code`: the library's and pm's, and those a `using` gives them.
function jsonTypeNames(code) {
  const names = new Set(JSON_TYPES);
  const alias = /\busing\s+(\w+)\s*=\s*(?:::)?(?:(?:pm|nlohmann)\s*::\s*)?(\w+)\b/g;
  for (let found = true; found;) {
    found = false;
    for (const m of code.matchAll(alias))
      if (names.has(m[2]) && !names.has(m[1])) {
        names.add(m[1]);
        found = true;
      }
  }
  return names;
}

// Each JSON library parse in the text of one file: [line, what was called].
export function jsonParses(text) {
  const code = codeOnly(text);
  const types = [...jsonTypeNames(code)].join('|');
  const call = new RegExp(
    `(?<![\\w])(?:(?:pm|nlohmann)\\s*::\\s*)?(${types})\\s*(?:<[^;{}()]*>)?\\s*::\\s*(${READERS})\\s*\\(|""\\s*_json\\b(?!_)`,
    'g');
  const found = [];
  for (const m of code.matchAll(call)) {
    const line = code.slice(0, m.index).split('\n').length;
    found.push([line, m[1] ? `${m[1]}::${m[2]}` : '_json']);
  }
  return found;
}

function sourceFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourceFiles(path));
    else if (SOURCE_FILE.test(name)) out.push(path);
  }
  return out;
}

// What `find` finds in each source file under `root`/src that `skip` does not leave out (given its
// text and its path as shown), each finding ([line, what]) made a violation's text by `say`; and
// how many files were read.
export function checkSources(root, skip, find, say) {
  const violations = [];
  let files = 0;
  for (const path of sourceFiles(join(root, 'src'))) {
    const shown = relative(root, path).split('\\').join('/');
    if (skip(shown)) continue;
    ++files;
    for (const [line, what] of find(readFileSync(path, 'utf8'), shown)) violations.push(say(shown, line, what));
  }
  return { violations, files };
}

// The violations under `root`/src, outside src/pm/.
export function check(root) {
  return checkSources(root, (path) => path.startsWith('src/pm/'), jsonParses,
                      (shown, line, what) => `${shown}:${line}: ${what} parses JSON outside pm/; use pm::parse_json (pm/json_read.hpp)`);
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { violations, files } = check(process.argv[2]);
  for (const v of violations) console.log(v);
  console.log(`JSON parse check: ${files} files, ${violations.length} JSON library parses outside src/pm/`);
  process.exit(violations.length ? 1 : 0);
}
