// The JSON parse check on texts of its own, and on a small tree: what counts as a JSON library
// parse, what does not, and that src/pm/ may parse.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { check, jsonParses } from './json_parse_check.mjs';

// [code, the parses found in it as "line what"]
const cases = [
  ['auto j = Json::parse(text, nullptr, false);', ['1 Json::parse']],
  ['auto j = pm::OrderedJson::parse (text);', ['1 OrderedJson::parse']],
  ['auto j = nlohmann::json::parse(in);\nauto o = nlohmann::ordered_json :: parse(t);',
   ['1 json::parse', '2 ordered_json::parse']],
  ['bool ok = json::accept(text);', ['1 json::accept']],
  ['auto j = nlohmann::basic_json<std::map, std::vector>::parse(t);', ['1 basic_json::parse']],
  ['Json::sax_parse(t, &sax);\nauto c = Json::from_cbor(bytes);\nauto m = OrderedJson::from_msgpack(b);',
   ['1 Json::sax_parse', '2 Json::from_cbor', '3 OrderedJson::from_msgpack']],
  ['using OJson = nlohmann::ordered_json;\nusing Doc = OJson;\nauto a = OJson::parse(t);\nauto b = Doc::parse(t);',
   ['3 OJson::parse', '4 Doc::parse']],
  ['auto j = R"({"a": 1})"_json;', ['1 _json']],
  // Other types' parse functions, names that only end in Json, and members that are no parse.
  ['auto e = TaskOpError::parse(text);\nauto c = CronExpression::parse("* * * * *");', []],
  ['auto t = MyJson::parse(text);\nauto v = parse_json(text);\nauto d = Json::object();', []],
  ['auto p = "/a"_json_pointer;', []],
  // Comments and literals are no code.
  ['// Json::parse(text) would skip the limit\n/* OrderedJson::parse(t) */ int x;', []],
  ['log("Json::parse(text)");\nchar q = \'"\'; auto s = R"x(Json::parse(")x";\nint n = 1\'000;', []],
  ['/* one\ntwo */ "a\\"b";\nauto j = Json::parse(t);', ['3 Json::parse']],
];

test('JSON library parses are found by their types, outside comments and literals', () => {
  for (const [code, want] of cases)
    assert.deepEqual(jsonParses(code).map(([line, what]) => `${line} ${what}`), want, code);
});

test('the tree check refuses a parse outside src/pm/ only', () => {
  const root = mkdtempSync(join(tmpdir(), 'json-parse-check-'));
  try {
    const files = {
      'src/pm/json_read.cpp': 'auto r = J::sax_parse(t, &sax);\nauto j = Json::parse(t);\n',
      'src/im/reply.cpp': 'auto ok = pm::parse_json(body);\n',
      'src/desktop/feed.cpp': '#include "pm/json.hpp"\n\nauto manifest = Json::parse(body, nullptr, false);\n',
      'src/tasks/ops.hpp': 'inline auto op = TaskOpError::parse(text);\n',
    };
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(join(root, dirname(path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    const { violations, files: seen } = check(root);
    assert.equal(seen, 3);
    assert.deepEqual(violations, [
      'src/desktop/feed.cpp:3: Json::parse parses JSON outside pm/; use pm::parse_json (pm/json_read.hpp)',
    ]);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
