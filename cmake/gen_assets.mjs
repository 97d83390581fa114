// Builds the embedded front-end table: every file under the front-end folder, and
// /assets/commands.js (the names of the IPC command table, for the test console's command box),
// Brotli-compressed, sorted by its URL path so lookups are exact binary searches.
// Usage: node gen_assets.mjs <dir> <command_table.cpp> <out.cpp>
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const [, , root, commandTable, out] = process.argv;
const files = [];
function walk(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full);
    else if (entry.isFile()) files.push(full);
  }
}
walk(root);
const compress = (bytes) => zlib.brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } });
const entries = files.map((file) => ({
  path: '/' + path.relative(root, file).split(path.sep).join('/'),
  data: compress(fs.readFileSync(file)),
}));

// Each row of the table reads {"<name>", "<owner>", Mode::…, ReplyKind::…}.
const names = [...fs.readFileSync(commandTable, 'utf8').matchAll(/^\s*\{"([^"]+)", "[^"]*", Mode::/gm)].map((m) => m[1]);
if (names.length === 0) throw new Error(`no command rows found in ${commandTable}`);
entries.push({ path: '/assets/commands.js', data: compress(Buffer.from(`export default ${JSON.stringify(names)};\n`)) });
entries.sort((a, b) => Buffer.compare(Buffer.from(a.path), Buffer.from(b.path)));

let text = '// Generated from the front-end folder at build time. Do not edit.\n';
text += '#include "app/assets.hpp"\n\nnamespace pm::app::generated {\nnamespace {\n';
entries.forEach((e, i) => {
  const bytes = Array.from(e.data, (b) => '0x' + b.toString(16).padStart(2, '0'));
  const lines = [];
  for (let j = 0; j < bytes.length; j += 24) lines.push('    ' + bytes.slice(j, j + 24).join(', '));
  text += `const unsigned char kData${i}[] = {\n${lines.join(',\n')}\n};\n`;
});
text += '} // namespace\n\n';
text += `extern const std::size_t kEmbeddedAssetCount = ${entries.length};\n`;
text += 'extern const AssetEntry kEmbeddedAssets[] = {\n';
entries.forEach((e, i) => {
  text += `    {${JSON.stringify(e.path)}, kData${i}, sizeof kData${i}},\n`;
});
if (entries.length === 0) text += '    {"", nullptr, 0},\n';
text += '};\n\n} // namespace pm::app::generated\n';

fs.mkdirSync(path.dirname(out), { recursive: true });
if (!fs.existsSync(out) || fs.readFileSync(out, 'utf8') !== text) fs.writeFileSync(out, text);
