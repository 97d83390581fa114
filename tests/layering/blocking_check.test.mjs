// The blocking check on texts of its own, and on a small tree: which functions are coroutines, what
// runs on the blocking pool, what counts as a file-system call, and the allow-list.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { blockingCalls, check } from './blocking_check.mjs';

// [code, the calls found in it as "line what coroutine"]
const cases = [
  ['awaitable<void> f(fs::path p) {\n  std::error_code ec;\n  if (fs::exists(p, ec)) co_return;\n}', ['3 fs::exists f']],
  ['runtime::awaitable<Result<void>> Store::save(const Json& v) const {\n  std::filesystem::rename(a, b);\n  co_return ok();\n}',
   ['2 fs::rename Store::save']],
  ['boost::asio::awaitable<std::optional<std::vector<int>>> load() noexcept {\n  std::ifstream in(p);\n  std::fstream both(p);\n  co_return {};\n}',
   ['2 std::ifstream load', '3 std::fstream load']],
  ['awaitable<void> walk() {\n  for (auto& e : fs::directory_iterator(dir)) use(e);\n  fs::recursive_directory_iterator it{dir};\n}',
   ['2 fs::directory_iterator walk', '3 fs::recursive_directory_iterator walk']],
  // A coroutine lambda, in a plain function or in a coroutine (named then by the latter).
  ['void bind(Registry& r) {\n  r.add([&](Call c) -> awaitable<Reply> { fs::create_directories(d); co_return {}; });\n}',
   ['2 fs::create_directories ']],
  ['awaitable<void> outer() {\n  auto inner = [&]() mutable -> runtime::awaitable<int> { co_return fs::file_size(p); };\n  co_await inner();\n}',
   ['2 fs::file_size outer']],
  // A lambda that is not handed to the pool runs where it is called.
  ['awaitable<void> f() {\n  auto work = [&] { fs::remove(p); };\n  work();\n  co_return;\n}', ['2 fs::remove f']],
  ['awaitable<void> f() {\n  co_await runtime::sleep_for(fs::file_size(p));\n  co_await with_file_lock_blocking(fs::exists(p));\n}',
   ['2 fs::file_size f', '3 fs::exists f']],
  // On the blocking pool: the call's own lambda, or one it names.
  ['awaitable<bool> f() {\n  co_return co_await runtime::blocking([&] {\n    std::error_code ec;\n    return fs::exists(p, ec);\n  });\n}', []],
  ['awaitable<void> f() {\n  auto work = [&, p]() -> Result<void> {\n    fs::remove_all(p);\n    std::ofstream out(p);\n    return ok();\n  };\n' +
   '  co_await runtime::blocking(std::move(work));\n  auto again = [&] { fs::remove(p); };\n  co_await blocking(again);\n}', []],
  ['awaitable<void> f() {\n  co_await pm::runtime::blocking([&] { auto nested = [&] { fs::remove(p); }; nested(); });\n}', []],
  // Type names are no call, and neither is a function that is no coroutine or a declaration.
  ['awaitable<void> f() {\n  fs::path p = fs::path(x) / "a";\n  auto m = fs::perms::owner_read | fs::perms::group_read;\n' +
   '  fs::file_type t{};\n  fs::copy_options o = fs::copy_options::recursive;\n  fs::directory_options d{};\n' +
   '  fs::file_status s(fs::file_type::regular);\n  try { co_return; } catch (const fs::filesystem_error& e) {}\n}', []],
  ['bool g(const fs::path& p) {\n  return fs::exists(p);\n}\nawaitable<void> f();\nstd::vector<awaitable<void>> tasks;\n' +
   'void h(awaitable<void> t, fs::path p) { fs::remove(p); }', []],
  // The system's blocking calls and thread sleeps, but not members of the same name.
  ['awaitable<void> f() {\n  struct stat st {};\n  ::stat(p, &st);\n  int fd = ::open(p, O_RDONLY);\n  file.open(x);\n  s->rename(a);\n' +
   '  std::this_thread::sleep_for(1ms);\n  getaddrinfo(h, s, &hints, &out);\n  ::usleep(5);\n  co_return;\n}',
   ['3 stat() f', '4 open() f', '7 std::this_thread::sleep_for f', '8 getaddrinfo() f', '9 usleep() f']],
  ['awaitable<void> f() {\n  co_await runtime::blocking([&] { ::fsync(fd); std::this_thread::sleep_until(t); });\n}', []],
  // std::filesystem by another alias, by `using namespace`, and the streams' basic_ forms.
  ['namespace stdfs = std::filesystem;\nawaitable<void> f() {\n  stdfs::remove(p);\n  std::basic_ofstream<char> out(p);\n  co_return;\n}',
   ['3 fs::remove f', '4 std::basic_ofstream f']],
  ['using namespace std::filesystem;\nawaitable<void> g() {\n  if (exists(p)) co_return;\n  list.remove(p);\n  path q{p};\n}',
   ['3 fs::exists g']],
  // Comments and literals are no code.
  ['awaitable<void> f() {\n  // fs::exists(p) would block here\n  log("std::ifstream in(p)");\n  co_return;\n}', []],
];

test('file-system calls in coroutines are found outside the blocking pool only', () => {
  for (const [code, want] of cases)
    assert.deepEqual(blockingCalls(code).map(([line, what, name]) => `${line} ${what} ${name}`), want, code);
});

test('the tree check refuses calls but for allowed coroutines, and refuses stale or unexplained entries', () => {
  const root = mkdtempSync(join(tmpdir(), 'blocking-check-'));
  try {
    const files = {
      'src/tasks/store.cpp': 'awaitable<void> save() {\n  fs::create_directories(d);\n  co_return;\n}\n',
      'src/net/client.cpp': 'awaitable<void> send() {\n  if (fs::is_regular_file(ca)) co_return;\n}\n',
      'src/core/lock.cpp': 'awaitable<void> lock() {\n  co_await runtime::blocking([&] { fs::create_directories(d); });\n}\n',
      'src/im/poll.hpp': 'inline awaitable<void> poll() {\n  fs::remove(p);\n  fs::remove(q);\n  co_return;\n}\n',
    };
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(join(root, dirname(path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    const { violations, files: seen } = check(root, [
      ['src/net/client.cpp', 'send', 'a stat of the CA file, cached by the kernel'],
      ['src/im/poll.hpp', 'poll', ''],
      ['src/core/lock.cpp', 'lock', 'the lock directory'],
    ]);
    assert.equal(seen, 4);
    assert.deepEqual(violations, [
      'src/tasks/store.cpp:2: fs::create_directories in coroutine save blocks an event loop; move it into a lambda run by runtime::blocking',
      'src/im/poll.hpp: poll is allowed without a reason; say why in ALLOWED',
      'src/core/lock.cpp: lock is allowed but makes no blocking call; remove it from ALLOWED',
    ]);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
