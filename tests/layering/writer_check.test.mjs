// The writer check on texts of its own, and on a small tree: what counts as a write of its own,
// what does not, the writer's own folder and the allow-list.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { check, writerUses } from './writer_check.mjs';

// [code, the uses found in it as "line what"]
const cases = [
  ['void f() {\n  std::ofstream out(p, std::ios::trunc);\n  std::basic_ofstream<char> b(p);\n}', ['2 std::ofstream', '3 std::ofstream']],
  ['int fd = ::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);', ['1 O_TRUNC']],
  ['void f() {\n  ::rename(a, b);\n  fs::rename(a, b, ec);\n  std::filesystem::rename(a, b);\n}', ['2 rename', '3 rename', '4 rename']],
  // Reading streams, appends, members and names that only contain the words are no write.
  ['std::ifstream in(p);\nint fd = ::open(p, O_WRONLY | O_APPEND | O_CREAT, 0600);\nstore.rename(a);\nfile->rename(b);\n' +
   'void do_rename(int);\nint O_TRUNCATED = 0;\nauto r = renameat(d, a, d, b);', []],
  // Comments and literals are no code.
  ['// std::ofstream would truncate here\nlog("::rename( failed, O_TRUNC");', []],
  // An fopen that writes (its mode has w, a or +, or is no literal), over lines too; the library's copy.
  ['std::FILE* f = std::fopen(p, "wb");\nFILE* g = fopen(p, "r" "+");\nauto h = ::fopen(p, mode);\n' +
   'auto i = std::fopen(\n  name(a, b).c_str(),\n  u8"a");\nfs::copy_file(a, b, fs::copy_options::overwrite_existing, ec);\n' +
   'std::filesystem::copy_file(a, b);',
   ['1 fopen', '2 fopen', '3 fopen', '4 fopen', '7 copy_file', '8 copy_file']],
  // Reading opens, other functions of those names, and the literals around them are not.
  ['auto f = std::fopen(name(a, "w").c_str(), "rb");\nzip_fopen_index(z, i, 0);\narchive.fopen(p, "w");\n' +
   'FILE* d = fdopen(fd, "w");\nfacility::copy_file(scope, a, b);\nResult<void> copy_file(const Scope& s);\n' +
   'store_copy_file(a, b);\nlog("fopen(p, \\"w\\")");', []],
];

test('writes of their own are found, reads, appends and members are not', () => {
  for (const [code, want] of cases) assert.deepEqual(writerUses(code).map(([line, what]) => `${line} ${what}`), want, code);
});

test('the tree check leaves the writer and allowed uses alone and refuses stale or unexplained entries', () => {
  const root = mkdtempSync(join(tmpdir(), 'writer-check-'));
  try {
    const files = {
      'src/core/utils/file_io.cpp': 'void w() { ::rename(a, b); }\n',
      'src/tasks/store.cpp': 'void save() {\n  std::ofstream out(p);\n}\n',
      'src/platform/trash.cpp': 'void trash() { ::rename(a, b); }\n',
      'src/im/journal.cpp': 'void j() { ::open(p, O_TRUNC); }\n',
      'src/app/clean.cpp': 'void c() {}\n',
      'src/net/get.cpp': 'void g() { std::fopen(p, "wb"); }\n',
    };
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(join(root, dirname(path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    const { violations, files: seen } = check(root, [
      ['src/platform/trash.cpp', 'rename', 'moving into the trash'],
      ['src/im/journal.cpp', 'O_TRUNC', ''],
      ['src/app/clean.cpp', 'rename', 'no longer there'],
    ]);
    assert.equal(seen, 5);
    assert.deepEqual(violations, [
      'src/net/get.cpp:1: fopen writes a file its own way; use core::utils::replace_file for a whole file, ' +
        'open_for_append for a journal (src/core/utils/file_io.hpp)',
      "src/tasks/store.cpp:2: std::ofstream writes a file its own way; use core::utils::replace_file for a whole file, " +
        'open_for_append for a journal (src/core/utils/file_io.hpp)',
      'src/im/journal.cpp: O_TRUNC is allowed without a reason; say why in ALLOWED',
      'src/app/clean.cpp: rename is allowed but not used there; remove it from ALLOWED',
    ]);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
