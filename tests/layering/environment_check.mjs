// Refuses a read of the process environment outside src/app/, which reads it once at start-up into
// the settings value whose parts it hands out, and the spawn function (src/platform/spawn.cpp),
// which builds a child's environment from ours. A read is a call of getenv, secure_getenv or
// g_getenv, a use of environ, or a call of temp_directory_path, which reads TMPDIR for the
// standard library (refused in the spawn function too); comments and string literals do not count.
// Usage: node environment_check.mjs <source dir>
import { pathToFileURL } from 'node:url';

import { checkSources, codeOnly } from './json_parse_check.mjs';

const READ = /(?<![\w])(getenv|secure_getenv|g_getenv|environ|temp_directory_path)(?![\w])/g;

// Where the environment may be read: a folder (ending in /) or one file; the temporary directory
// only in the first.
export const ALLOWED = ['src/app/', 'src/platform/spawn.cpp'];
const TEMP_DIRECTORY_ALLOWED = ['src/app/'];

const within = (places, path) => places.some((a) => (a.endsWith('/') ? path.startsWith(a) : path === a));
const allowed = (path, name) => within(name === 'temp_directory_path' ? TEMP_DIRECTORY_ALLOWED : ALLOWED, path);

// Each read of the environment in the text of one file: [line, name].
export function environmentReads(text) {
  const code = codeOnly(text);
  const found = [];
  for (const m of code.matchAll(READ)) found.push([code.slice(0, m.index).split('\n').length, m[1]]);
  return found;
}

// The violations under `root`/src, outside the allowed places.
export function check(root) {
  return checkSources(root, (path) => within(TEMP_DIRECTORY_ALLOWED, path),
                      (text, path) => environmentReads(text).filter(([, name]) => !allowed(path, name)),
                      (shown, line, name) => `${shown}:${line}: ${name} reads the environment outside src/app/; take the value ` +
                                             'from the settings value (app/environment.hpp) as an argument' +
                                             (name === 'temp_directory_path' ? ' (platform::temporary_directory(env.tmpdir))' : ''));
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { violations, files } = check(process.argv[2]);
  for (const v of violations) console.log(v);
  console.log(`Environment check: ${files} files, ${violations.length} reads of the environment outside ${ALLOWED.join(' and ')}`);
  process.exit(violations.length ? 1 : 0);
}
