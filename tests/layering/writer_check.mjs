// Refuses the ways of writing a file that core's one writer replaced (src/core/utils/file_io.hpp):
// a std::ofstream, an open with O_TRUNC, a rename (::rename(, fs::rename(,
// std::filesystem::rename(), an fopen( for writing (a mode with w, a or +, or one that is no
// literal, so cannot be told) and the library's copy_file( (fs:: or std::filesystem::) outside
// src/core/utils/. Each of them wrote its own way (a fixed temporary name, a file truncated or
// replaced in place, links followed, no flush, a FIFO waited on, a short write unchecked, the
// mode of the umask): files go through replace_file, journals through open_for_append. ALLOWED
// names each use left, by file and what it is, and why; comments and string literals do not
// count.
// Usage: node writer_check.mjs <source dir>
import { pathToFileURL } from 'node:url';

import { checkSources, lexSource } from './json_parse_check.mjs';

const USES = [
  ['std::ofstream', /(?<![\w:])std\s*::\s*(?:basic_)?ofstream(?!\w)/g],
  ['O_TRUNC', /(?<![\w])O_TRUNC(?![\w])/g],
  ['rename', /(?<![\w.>])(?:::\s*|(?:std\s*::\s*filesystem|fs)\s*::\s*)rename\s*\(/g],
  ['copy_file', /(?<![\w.>:])(?:std\s*::\s*filesystem|fs)\s*::\s*copy_file\s*\(/g],
];
// fopen( or std::fopen(, but no member and no other namespace's function of that name.
const FOPEN = /(?<![\w.>:])(?:(?:std\s*)?::\s*)?fopen\s*\(/g;
// A mode that writes: "w", "a" or "+" in it.
const WRITING_MODE = /[wa+]/;

// Where the second argument of the call whose "(" is at `open` in `code` starts, and its text;
// undefined when the call has fewer.
function secondArgument(code, open) {
  let depth = 0;
  let start = -1;
  for (let i = open; i < code.length; ++i) {
    const c = code[i];
    if (c === '(' || c === '[' || c === '{') ++depth;
    else if (c === ')' || c === ']' || c === '}') {
      if (--depth === 0) return start < 0 ? undefined : { start, text: code.slice(start, i) };
    } else if (c === ',' && depth === 1) {
      if (start >= 0) return { start, text: code.slice(start, i) };
      start = i + 1;
    }
  }
  return undefined;
}

// Each fopen( in `code` that may write: its mode is a literal (or literals side by side) holding
// w, a or +, or no literal at all. `literals` are the lexer's, in the order their blanked "" pairs
// stand in `code`.
function writingFopens(code, literals) {
  const found = [];
  for (const m of code.matchAll(FOPEN)) {
    const open = m.index + m[0].length - 1;
    const mode = secondArgument(code, open);
    let writes = true;
    if (mode && /^\s*(?:(?:u8|[uUL])?""\s*)+$/.test(mode.text)) {
      const first = (code.slice(0, mode.start).match(/""/g) ?? []).length;
      const pieces = (mode.text.match(/""/g) ?? []).length;
      writes = WRITING_MODE.test(literals.slice(first, first + pieces).map(([, text]) => text).join(''));
    }
    if (writes) found.push([code.slice(0, m.index).split('\n').length, 'fopen']);
  }
  return found;
}

// The writer's own folder.
const HOME = 'src/core/utils/';

// [file, what, why]: the uses that are no file the program keeps.
export const ALLOWED = [
  ['src/platform/trash.cpp', 'rename', 'moving an item into the trash is the operation itself, not a write'],
  ['src/shell/facility/fs.cpp', 'rename', "the pages' fs facility renames the entry a page names, as its rename call asks"],
  ['src/shell/facility/fs.cpp', 'O_TRUNC', "the pages' fs facility truncates the file a page opens with truncate set, as asked"],
  ['src/managed_codex/install.cpp', 'rename', 'swaps a whole unpacked install folder into place and back on failure'],
  ['src/shell/updater.cpp', 'rename', 'moves a whole unpacked update folder into place'],
  ['src/space/skills/install.cpp', 'rename', 'moves a whole unpacked skill folder into place'],
  ['src/floating_ball/pets_store.cpp', 'rename', 'swaps a whole staged pet folder into place and back on failure'],
  ['src/net/http_client.cpp', 'rename', 'a download streamed to its .part file whole and flushed becomes the file the caller named'],
  ['src/tasks/task_create.cpp', 'rename', "moves a task's staged document folder into place"],
  ['src/im/router/health.cpp', 'rename', "moves a channel's folders and an old marker into their new places"],
];

// Each use in the text of one file: [line, what].
export function writerUses(text) {
  const { code, literals } = lexSource(text);
  const found = writingFopens(code, literals);
  for (const [what, pattern] of USES)
    for (const m of code.matchAll(pattern)) found.push([code.slice(0, m.index).split('\n').length, what]);
  return found.sort((a, b) => a[0] - b[0]);
}

// The violations under `root`/src, outside the writer's folder and `allowed`, and each entry of
// `allowed` that matches nothing or gives no reason.
export function check(root, allowed = ALLOWED) {
  const used = new Set();
  const isAllowed = (path, what) => {
    const at = allowed.findIndex(([file, kind]) => file === path && kind === what);
    if (at >= 0) used.add(at);
    return at >= 0;
  };
  const result = checkSources(root, (path) => path.startsWith(HOME),
                              (text, path) => writerUses(text).filter(([, what]) => !isAllowed(path, what)),
                              (shown, line, what) => `${shown}:${line}: ${what} writes a file its own way; use ` +
                                                     'core::utils::replace_file for a whole file, open_for_append for a ' +
                                                     'journal (src/core/utils/file_io.hpp)');
  allowed.forEach(([file, what, why], i) => {
    if (!used.has(i)) result.violations.push(`${file}: ${what} is allowed but not used there; remove it from ALLOWED`);
    else if (!why?.trim()) result.violations.push(`${file}: ${what} is allowed without a reason; say why in ALLOWED`);
  });
  return result;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { violations, files } = check(process.argv[2]);
  for (const v of violations) console.log(v);
  console.log(`Writer check: ${files} files, ${violations.length} writes outside core's writer`);
  process.exit(violations.length ? 1 : 0);
}
