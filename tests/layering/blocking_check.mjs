// Refuses blocking work in a coroutine outside the blocking pool: a function (or lambda) that
// returns awaitable<…> runs on an event loop thread, where a stat, a directory walk, a file stream,
// a sleep or a name lookup stalls every connection of that loop. A call of std::filesystem (through
// std::filesystem::, fs::, any other alias the file makes, or unqualified under `using namespace
// std::filesystem`), a use of std::ifstream, std::ofstream, std::fstream or their basic_ forms, a
// call of the system's open, openat, fsync, rename, mkdir, stat, popen, sleep, usleep or
// getaddrinfo, and std::this_thread::sleep_for or sleep_until there must sit inside a lambda
// handed to runtime::blocking, in the call itself or by name (`auto work = [&] {…}; co_await
// runtime::blocking(std::move(work));`). The file system's type names (path, perms, file_type, …)
// are no call, and neither is a member function of that name (`file.open(…)`). ALLOWED names each
// coroutine left as it is, and why.
// Usage: node blocking_check.mjs <source dir>
import { pathToFileURL } from 'node:url';

import { checkSources, codeOnly } from './json_parse_check.mjs';

// Types of the file system, whose construction touches no disk.
const TYPE_NAMES = new Set(['path', 'perms', 'file_type', 'copy_options', 'directory_options', 'file_status',
                            'filesystem_error', 'perm_options', 'file_time_type', 'space_info']);
const STREAM = /(?<![\w:])std\s*::\s*((?:basic_)?(?:ifstream|ofstream|fstream))(?!\w)/g;
// The system's calls that block, called as free functions (`::open(`, `stat(`), not as members.
const SYSTEM_CALL = /(?<![\w.>:])(?:::\s*)?(open|openat|fsync|rename|mkdir|stat|popen|sleep|usleep|getaddrinfo)\s*\(/g;
const THREAD_SLEEP = /(?<![\w:])std\s*::\s*this_thread\s*::\s*(sleep_for|sleep_until)\s*\(/g;
// std::filesystem's functions, for calls left unqualified under `using namespace std::filesystem`.
const FS_FUNCTIONS = new Set(['absolute', 'canonical', 'copy', 'copy_file', 'copy_symlink', 'create_directories',
  'create_directory', 'create_directory_symlink', 'create_hard_link', 'create_symlink', 'current_path', 'equivalent',
  'exists', 'file_size', 'hard_link_count', 'is_block_file', 'is_character_file', 'is_directory', 'is_empty', 'is_fifo',
  'is_other', 'is_regular_file', 'is_socket', 'is_symlink', 'last_write_time', 'permissions', 'proximate', 'read_symlink',
  'relative', 'remove', 'remove_all', 'rename', 'resize_file', 'space', 'status', 'symlink_status', 'temp_directory_path',
  'weakly_canonical', 'directory_iterator', 'recursive_directory_iterator']);

// The names `code` reaches std::filesystem by (fs and every `namespace x = std::filesystem;`), and
// whether it opens the namespace itself.
function filesystemNames(code) {
  const names = new Set(['fs']);
  for (const m of code.matchAll(/namespace\s+(\w+)\s*=\s*(?:::\s*)?std\s*::\s*filesystem\s*;/g)) names.add(m[1]);
  const opened = /using\s+namespace\s+(?:::\s*)?std\s*::\s*filesystem\s*;/.test(code);
  return { names, opened };
}
const AWAITABLE = /(?<![\w:])(?:\w+\s*::\s*)*awaitable\s*</g;
const BLOCKING_CALL = /(?<![\w])(?:(?:pm\s*::\s*)?runtime\s*::\s*)?blocking\s*\(/g;

// Coroutines left on their loop: [file, coroutine, why]. The coroutine is named as the findings
// name it (a coroutine lambda by the coroutine it is written in, if any).
const FILE_STEP = "its FileStep's apply and undo run on the blocking pool: TaskStore::commit_change hands apply to runtime::blocking, and the writer of the change's batch runs undo inside its own";
export const ALLOWED = [
  ['src/tasks/task_create.cpp', 'TaskStore::commit_new_task_locked', FILE_STEP],
];

// The index just past the bracket that closes the one at `open` ('(' '[' '{' or '<').
function closing(code, open) {
  const pairs = { '(': ')', '[': ']', '{': '}', '<': '>' };
  const opener = code[open];
  const closer = pairs[opener];
  let depth = 0;
  for (let i = open; i < code.length; ++i) {
    const c = code[i];
    // In a template argument list, a '->' is no closing angle and parentheses hide angles.
    if (opener === '<' && c === '(') {
      i = closing(code, i) - 1;
      continue;
    }
    if (opener === '<' && c === '>' && code[i - 1] === '-') continue;
    if (c === opener) ++depth;
    else if (c === closer && --depth === 0) return i + 1;
    if (opener === '<' && (c === ';' || c === '{')) return -1;   // a comparison, not a template
  }
  return -1;
}

const skipSpace = (code, i) => {
  while (i < code.length && /\s/.test(code[i])) ++i;
  return i;
};

// From `i` (after a parameter list), past the specifiers a declaration may carry, to the opening
// brace of its body, or -1 when it has none (a declaration, a variable).
function bodyAfterParameters(code, i) {
  for (;;) {
    i = skipSpace(code, i);
    const word = /^(?:const|noexcept|override|final|mutable|&&|&)(?!\w)/.exec(code.slice(i));
    if (!word) break;
    i += word[0].length;
    if (word[0] === 'noexcept' && code[skipSpace(code, i)] === '(') i = closing(code, skipSpace(code, i));
  }
  return code[i] === '{' ? i : -1;
}

// The bodies of the functions and lambdas in `code` that return awaitable<…>: [start, end, name].
export function coroutineBodies(code) {
  const bodies = [];
  for (const m of code.matchAll(AWAITABLE)) {
    const open = m.index + m[0].length - 1;
    const end = closing(code, open);
    if (end < 0) continue;
    const lead = code.slice(0, m.index).trimEnd();
    let body = -1;
    let name = '';
    if (lead.endsWith('->')) {
      // A trailing return type: of a lambda, or of `auto f(…) -> awaitable<…>`.
      const at = skipSpace(code, end);
      body = code[at] === '{' ? at : -1;
    } else {
      const named = /^\s*((?:\w+\s*::\s*)*(?:operator\s*\(\s*\)|~?\w+))\s*\(/.exec(code.slice(end));
      if (!named) continue;
      const params = end + named[0].length - 1;
      const after = closing(code, params);
      if (after < 0) continue;
      body = bodyAfterParameters(code, after);
      name = named[1].replace(/\s+/g, '');
    }
    if (body < 0) continue;
    const stop = closing(code, body);
    if (stop < 0) continue;
    bodies.push([body, stop, name]);
  }
  // A lambda is named by the coroutine it is written in.
  for (const b of bodies)
    if (!b[2]) b[2] = bodies.find(([start, stop, name]) => name && start < b[0] && b[1] <= stop)?.[2] ?? '';
  return bodies;
}

// The spans of `code` between `from` and `to` that run on the blocking pool: the arguments of each
// runtime::blocking call, and the lambda a call names (`blocking(work)`, `blocking(std::move(work))`).
export function blockingSpans(code, from, to) {
  const spans = [];
  BLOCKING_CALL.lastIndex = from;
  for (let m; (m = BLOCKING_CALL.exec(code)) && m.index < to;) {
    const open = m.index + m[0].length - 1;
    const close = closing(code, open);
    if (close < 0) continue;
    spans.push([open, close]);
    const named = /^\(\s*(?:std\s*::\s*(?:move|ref)\s*\(\s*)?(\w+)\s*\)?\s*\)$/.exec(code.slice(open, close));
    if (!named) continue;
    // The nearest definition of that name before the call: `auto name = [captures](…) … {…}`.
    const definition = new RegExp(`(?<![\\w])${named[1]}\\s*=\\s*\\[`, 'g');
    let lambda = -1;
    for (let d; (d = definition.exec(code)) && d.index < m.index;) if (d.index >= from) lambda = d.index + d[0].length - 1;
    if (lambda < 0) continue;
    let i = skipSpace(code, closing(code, lambda));
    if (code[i] === '(') i = closing(code, i);
    const brace = code.indexOf('{', i);
    if (brace >= 0) spans.push([lambda, closing(code, brace)]);
  }
  return spans;
}

// Each file-system call in a coroutine of one file, outside the blocking pool: [line, what, coroutine].
export function blockingCalls(text) {
  const code = codeOnly(text);
  const { names, opened } = filesystemNames(code);
  const FS_NAME = new RegExp(`(?<![\\w:])(?:std\\s*::\\s*filesystem|${[...names].join('|')})\\s*::\\s*(\\w+)`, 'g');
  const found = new Map();
  for (const [start, stop, name] of coroutineBodies(code)) {
    const pooled = blockingSpans(code, start, stop);
    const inside = (i) => pooled.some(([a, b]) => i >= a && i < b);
    const report = (index, what) => {
      if (inside(index) || found.has(index)) return;
      found.set(index, [code.slice(0, index).split('\n').length, what, name]);
    };
    const body = code.slice(start, stop);
    for (const m of body.matchAll(FS_NAME)) {
      // A call, or a variable of a type such as directory_iterator made from arguments.
      const called = /^\s*(?:\w+\s*)?[({]/.test(body.slice(m.index + m[0].length));
      if (!TYPE_NAMES.has(m[1]) && called) report(start + m.index, `fs::${m[1]}`);
    }
    for (const m of body.matchAll(STREAM)) report(start + m.index, `std::${m[1]}`);
    for (const m of body.matchAll(SYSTEM_CALL)) report(start + m.index, `${m[1]}()`);
    for (const m of body.matchAll(THREAD_SLEEP)) report(start + m.index, `std::this_thread::${m[1]}`);
    if (opened) {
      for (const m of body.matchAll(/(?<![\w.>:])(\w+)\s*[({]/g))
        if (FS_FUNCTIONS.has(m[1])) report(start + m.index, `fs::${m[1]}`);
    }
  }
  return [...found.entries()].sort((a, b) => a[0] - b[0]).map(([, v]) => v);
}

// The violations under `root`/src but for the coroutines `allowed` names ([file, coroutine, why]),
// and each entry of `allowed` that no longer matches anything or gives no reason.
export function check(root, allowed = ALLOWED) {
  const used = new Set();
  const isAllowed = (path, name) => {
    const at = allowed.findIndex(([file, coroutine]) => file === path && coroutine === name);
    if (at >= 0) used.add(at);
    return at >= 0;
  };
  const result = checkSources(root, () => false,
                              (text, path) => blockingCalls(text).filter(([, , name]) => !isAllowed(path, name))
                                                                 .map(([line, what, name]) => [line, [what, name]]),
                              (shown, line, [what, name]) => `${shown}:${line}: ${what} in coroutine ${name || '(lambda)'} ` +
                                                             'blocks an event loop; move it into a lambda run by runtime::blocking');
  allowed.forEach(([file, coroutine, why], i) => {
    if (!used.has(i)) result.violations.push(`${file}: ${coroutine} is allowed but makes no blocking call; remove it from ALLOWED`);
    else if (!why?.trim()) result.violations.push(`${file}: ${coroutine} is allowed without a reason; say why in ALLOWED`);
  });
  return result;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { violations, files } = check(process.argv[2]);
  for (const v of violations) console.log(v);
  console.log(`Blocking check: ${files} files, ${violations.length} blocking calls on an event loop outside runtime::blocking`);
  process.exit(violations.length ? 1 : 0);
}
