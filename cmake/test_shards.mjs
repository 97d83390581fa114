// Writes the ctest shards of one test program from the tests the program itself lists, so every
// test runs whatever macro declared it (typed, parameterised, indented, made by a helper).
// Usage: node test_shards.mjs <config.json> <program> <out.cmake>
// The config (written by pm_tests in cmake/libraries.cmake) names the program's folders, their
// sources and their rules. A listed test whose file is in none of the folders fails the build: no
// shard would ever run it.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [configPath, program, outPath] = process.argv.slice(2);
// A sanitized test process costs about a quarter of a CPU-second to start and to check for leaks at
// its end; sixteen tests a shard pay that half as often as eight did and still give ctest about two
// hundred shards to spread over the cores (on two cores the test phase took 153 s instead of 166).
const TESTS_A_SHARD = 16;
const config = JSON.parse(readFileSync(configPath, 'utf8'));

// What the program holds: suite -> [{name, file}]. The listing runs nothing.
function listTests() {
  const dir = mkdtempSync(join(tmpdir(), 'pm-list-'));
  try {
    const out = join(dir, 'tests.json');
    execFileSync(program, ['--gtest_list_tests', `--gtest_output=json:${out}`], {
      stdio: ['ignore', 'ignore', 'inherit'],
      env: { ...process.env, HOME: config.home },
    });
    return JSON.parse(readFileSync(out, 'utf8')).testsuites;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The folder of a test's file. The listed path is the one it was compiled under (another clone's,
// when the object came from a shared cache), so it is matched by its end: the longest source path
// of this tree it ends with.
const folderOfSource = new Map();
for (const folder of config.folders)
  for (const source of folder.sources) folderOfSource.set(source, folder.name);
function folderOf(file) {
  const normal = file.replaceAll('\\', '/');
  let best = null;
  for (const [source, folder] of folderOfSource)
    if ((normal === source || normal.endsWith('/' + source)) && (!best || source.length > best.length))
      best = { source, folder };
  return best?.folder;
}

const disabled = (name) => name.startsWith('DISABLED_');
const byFolder = new Map(config.folders.map((f) => [f.name, { suites: new Map(), count: 0 }]));
const orphans = [];
for (const suite of listTests()) {
  for (const test of suite.testsuite) {
    const folder = folderOf(test.file);
    if (!folder) {
      orphans.push(`${suite.name}.${test.name} (${test.file}:${test.line})`);
      continue;
    }
    const entry = byFolder.get(folder);
    if (!entry.suites.has(suite.name)) entry.suites.set(suite.name, []);
    entry.suites.get(suite.name).push(test.name);
    if (!disabled(suite.name) && !disabled(test.name)) entry.count += 1;
  }
}
if (orphans.length) {
  console.error(`${program}: tests outside the folders of its shards (tests/<folder>/*_test.cpp), which no shard runs:`);
  for (const o of orphans) console.error(`  ${o}`);
  process.exit(1);
}

// A suite whose tests all live in one folder is named whole; a suite split between folders names
// its tests one by one, so no test runs in two folders' shards.
const foldersOfSuite = new Map();
for (const [folder, { suites }] of byFolder)
  for (const suite of suites.keys()) foldersOfSuite.set(suite, (foldersOfSuite.get(suite) ?? 0) + 1);

const quote = (text) => `[==[${text}]==]`;
const lines = [`# Written by cmake/test_shards.mjs from ${program} --gtest_list_tests.`];
for (const folder of config.folders) {
  const { suites, count } = byFolder.get(folder.name);
  if (count === 0) continue;
  const patterns = [];
  for (const [suite, tests] of suites) {
    if (foldersOfSuite.get(suite) === 1) patterns.push(`${suite}.*`);
    else for (const test of tests) patterns.push(`${suite}.${test}`);
  }
  // About sixteen tests a shard; a folder whose tests each need a process of their own gets one each.
  const shards = folder.one_per_test ? count : Math.ceil(count / TESTS_A_SHARD);
  for (let index = 0; index < shards; index++) {
    const name = `${folder.shard}/${index}`;
    const command = [...config.command_prefix, program, '--gtest_brief=1', `--gtest_filter=${patterns.join(':')}`];
    lines.push(`add_test(${quote(name)} ${command.map(quote).join(' ')})`);
    const environment = [`GTEST_TOTAL_SHARDS=${shards}`, `GTEST_SHARD_INDEX=${index}`, ...config.environment];
    let properties = `ENVIRONMENT ${quote(environment.join(';'))}`;
    if (folder.cost) properties += ` COST ${folder.cost}`;
    lines.push(`set_tests_properties(${quote(name)} PROPERTIES ${properties})`);
  }
}
writeFileSync(outPath, lines.join('\n') + '\n');
