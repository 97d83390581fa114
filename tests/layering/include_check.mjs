// Checks every include of src/ and tests/ against the link graph that CMake declares
// (cmake/include_check.cmake writes it): a file may include a header of its own library, of a
// library it links (directly or through a PUBLIC link of a library it reaches), or of an outside
// library reached the same way (cmake/dependencies.cmake says which headers are whose). A folder
// shows code outside it only the headers it declares as faces (pm_faces). A test of a folder is
// held to what a file of that folder may include, plus the test layer (support, fakes, gtest).
// Every library links only libraries of its own layer or below (PM_LAYERS), and README.md's list
// of the layers names the same folders in the same layers.
// Usage: node include_check.mjs <include-graph.json>
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { pathToFileURL } from 'node:url';

// The C and POSIX headers of the C library and the kernel, which every file may include; the C++
// standard library's headers are the ones without an extension.
const SYSTEM_HEADERS = new Set([
  'assert.h', 'ctype.h', 'dirent.h', 'dlfcn.h', 'errno.h', 'execinfo.h', 'fcntl.h', 'fnmatch.h',
  'getopt.h', 'glob.h', 'grp.h', 'ifaddrs.h', 'inttypes.h', 'langinfo.h', 'libgen.h', 'limits.h',
  'locale.h', 'malloc.h', 'math.h', 'netdb.h', 'poll.h', 'pthread.h', 'pwd.h', 'sched.h', 'semaphore.h',
  'setjmp.h', 'signal.h', 'spawn.h', 'stdarg.h', 'stddef.h', 'stdint.h', 'stdio.h', 'stdlib.h',
  'string.h', 'strings.h', 'syslog.h', 'termios.h', 'time.h', 'unistd.h', 'wchar.h', 'wctype.h',
  'emmintrin.h', 'immintrin.h', 'x86intrin.h', 'arm_neon.h', 'cpuid.h',
]);
const SYSTEM_FOLDERS = ['sys/', 'netinet/', 'arpa/', 'linux/', 'net/', 'bits/', 'asm/'];
const SOURCE_FILE = /\.(cpp|cc|hpp|h|inc|ipp)$/;
const INCLUDE = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/;

export function check(graph) {
  const root = graph.source_dir;
  const targets = graph.targets;
  const libraries = graph.libraries.filter((name) => targets[name]);

  // Folders of each library: the one it was declared with (less its excluded sub-folders) and
  // those its sources lie in (a library may take sources from a second folder).
  const folders = [];
  for (const name of libraries) {
    const t = targets[name];
    const exclude = (t.exclude ?? []).map((e) => `src/${t.folder}/${e}/`);
    if (t.folder) folders.push({ prefix: `src/${t.folder}/`, library: name, exclude });
    for (const source of t.sources ?? [])
      if (source.startsWith('src/')) folders.push({ prefix: dirname(source) + '/', library: name, exclude: [] });
  }
  function libraryOf(path) {
    let best = null;
    for (const f of folders)
      if (path.startsWith(f.prefix) && !f.exclude.some((e) => path.startsWith(e)) &&
          (!best || f.prefix.length > best.prefix.length))
        best = f;
    return best?.library ?? null;
  }
  const compiledBy = new Map();
  for (const [name, t] of Object.entries(targets))
    for (const source of t.sources ?? []) if (!compiledBy.has(source)) compiledBy.set(source, name);

  // Where a file's includes are judged from: its library, or the target that compiles it.
  // A sub-folder a library leaves out and no other library holds is not built here (the GTK shell
  // where GTK is missing): its files and the includes of its headers, behind a guard, pass.
  const unbuilt = (path) => folders.some((f) => f.exclude.some((e) => path.startsWith(e)));
  function contextOf(path) {
    if (path.startsWith('src/')) {
      const library = libraryOf(path);
      if (library) return { owner: library, roots: [library], layer: [], test: false };
      const target = compiledBy.get(path);
      if (target) return { owner: target, roots: [target], layer: [], test: false };
      return unbuilt(path) ? { unbuilt: true } : null;
    }
    const mirrored = libraryOf('src/' + path.slice('tests/'.length));
    // The test layer passes every library on; a test is held to its folder's (and to a library its
    // folder's tests are declared to drive as well), so only the layer's own headers and its
    // outside libraries (gtest, gmock, ...) count.
    const declared = Object.entries(graph.test_folder_libraries ?? {}).find(([f]) => path.startsWith(`tests/${f}/`));
    if (mirrored)
      return { owner: mirrored, roots: declared ? [mirrored, declared[1]] : [mirrored],
               layer: [...graph.test_targets, ...graph.test_layer], test: true };
    // A file of the test layer, or a program of its own (end-to-end, display runner, fuzzers).
    let target = compiledBy.get(path);
    if (!target) {
      const dir = dirname(path) + '/';
      for (const [source, name] of compiledBy)
        if (source.startsWith(dir) && !source.slice(dir.length).includes('/')) { target = name; break; }
    }
    return { owner: target ?? 'pm_test_support', roots: [target ?? 'pm_test_support'], layer: [], test: true };
  }

  // What a file reaches: the targets it is compiled in and everything they link, then, through
  // each of those, what it passes on (PUBLIC and INTERFACE links, aliases).
  const reachCache = new Map();
  function reach(roots, layer) {
    const key = roots.join(' ') + ' + ' + layer.join(' ');
    if (reachCache.has(key)) return reachCache.get(key);
    const found = new Set();
    const queue = [];
    const add = (name) => { if (!found.has(name)) { found.add(name); queue.push(name); } };
    for (const r of roots) {
      add(r);
      for (const l of targets[r]?.links ?? []) add(l);
    }
    for (const l of layer) {
      if (graph.test_targets.includes(l)) found.add(l);
      else add(l);
    }
    while (queue.length) for (const l of targets[queue.shift()]?.interface ?? []) add(l);
    reachCache.set(key, found);
    return found;
  }

  const outside = new Map();  // header or folder/ -> [targets]
  for (const entry of graph.outside_headers) {
    const eq = entry.lastIndexOf('=');
    const header = entry.slice(0, eq);
    if (!outside.has(header)) outside.set(header, []);
    outside.get(header).push(entry.slice(eq + 1));
  }
  function outsideOwners(header) {
    if (outside.has(header)) return outside.get(header);
    let best = null;
    for (const key of outside.keys())
      if (key.endsWith('/') && header.startsWith(key) && (!best || key.length > best.length)) best = key;
    return best ? outside.get(best) : null;
  }
  const isSystem = (h) => (!h.includes('.') && !h.includes('/')) || SYSTEM_HEADERS.has(h) ||
    SYSTEM_FOLDERS.some((f) => h.startsWith(f));

  // Faces: the longest declared folder holding a header.
  const faceFolders = Object.keys(graph.faces ?? {}).sort((a, b) => b.length - a.length);
  const faceFolderOf = (path) => faceFolders.find((f) => path.startsWith(`src/${f}/`));
  const topFolder = (path) => path.split('/').length > 2 ? path.split('/')[1] : null;

  const isFile = (p) => existsSync(p) && statSync(p).isFile();
  function resolve(file, kind, name, context) {
    const candidates = [];
    if (kind === '"') candidates.push(join(dirname(file), name));
    candidates.push(join('src', name));
    if (file.startsWith('tests/')) candidates.push(join('tests', name));
    for (const c of candidates) if (isFile(join(root, c))) return { path: c };
    if (kind === '"')
      for (const r of context.roots)
        for (const dir of targets[r]?.generated_include_dirs ?? [])
          if (isFile(join(dir, name))) return { generated: r };
    return null;
  }

  const violations = [];
  let files = 0;
  let includes = 0;
  function walk(dir) {
    for (const entry of readdirSync(join(root, dir), { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'node_modules' && entry.name !== 'fixtures') walk(path);
      } else if (SOURCE_FILE.test(entry.name)) {
        checkFile(path);
      }
    }
  }
  function checkFile(file) {
    files += 1;
    const context = contextOf(file);
    const lines = readFileSync(join(root, file), 'utf8').split('\n');
    if (!context) {
      violations.push(`${file}: belongs to no library or program`);
      return;
    }
    if (context.unbuilt) return;
    const reached = reach(context.roots, context.layer);
    lines.forEach((line, index) => {
      const m = INCLUDE.exec(line);
      if (!m) return;
      includes += 1;
      const [, kind, name] = m;
      const where = `${file}:${index + 1}: ${kind === '"' ? `"${name}"` : `<${name}>`}`;
      const found = resolve(file, kind, name, context);
      if (found?.generated) return;
      if (found) {
        const header = found.path;
        const headerContext = contextOf(header);
        if (headerContext?.unbuilt) return;
        const owner = headerContext?.owner;
        if (header.startsWith('tests/') && !file.startsWith('tests/')) {
          violations.push(`${where}: a header of the tests`);
        } else if (!owner) {
          violations.push(`${where}: a header of no library`);
        } else if (owner !== context.owner && !reached.has(owner)) {
          violations.push(`${where}: a header of ${owner}, which ${context.owner} does not link`);
        } else if (!context.test && header.startsWith('src/')) {
          const face = faceFolderOf(header);
          const top = topFolder(header);
          if (face) {
            if (!file.startsWith(`src/${face}/`) && !graph.faces[face].includes(header.slice('src/'.length)))
              violations.push(`${where}: not a face of ${face}/ (its faces: ${graph.faces[face].join(', ')})`);
          } else if (top && !file.startsWith(`src/${top}/`)) {
            violations.push(`${where}: ${top}/ declares no faces (pm_faces)`);
          }
        }
        return;
      }
      if (kind === '"') {
        violations.push(`${where}: no such header`);
        return;
      }
      if (isSystem(name)) return;
      const owners = outsideOwners(name);
      if (!owners) {
        violations.push(`${where}: a header of no declared library (cmake/dependencies.cmake names them)`);
      } else if (!owners.some((o) => reached.has(o))) {
        violations.push(`${where}: a header of ${owners.join(' or ')}, which ${context.owner} does not link`);
      }
    });
  }
  walk('src');
  walk('tests');
  for (const [folder, faces] of Object.entries(graph.faces ?? {}))
    for (const face of faces)
      if (!isFile(join(root, 'src', face)) || !face.startsWith(`${folder}/`))
        violations.push(`pm_faces(${folder}): ${face} is no header of ${folder}/`);
  violations.push(...checkLayers(graph, libraries));
  return { violations, files, includes };
}

// The layers against the libraries and their links, and README.md's layer list against the layers.
function checkLayers(graph, libraries) {
  const violations = [];
  const layers = graph.layers ?? [];
  const layerOf = new Map();  // folder -> index
  layers.forEach((folders, index) => {
    for (const folder of folders) {
      if (layerOf.has(folder))
        violations.push(`PM_LAYERS: ${folder}/ is in layers ${layerOf.get(folder) + 1} and ${index + 1}`);
      else layerOf.set(folder, index);
    }
  });
  const libraryLayer = new Map();
  const folderHasLibrary = new Set();
  for (const name of libraries) {
    const top = graph.targets[name].folder?.split('/')[0];
    if (!top) continue;
    folderHasLibrary.add(top);
    if (layerOf.has(top)) libraryLayer.set(name, layerOf.get(top));
    else violations.push(`PM_LAYERS: ${top}/ (${name}) is in no layer`);
  }
  for (const folder of layerOf.keys())
    if (!folderHasLibrary.has(folder)) violations.push(`PM_LAYERS: ${folder}/ is the folder of no library`);
  for (const [name, layer] of libraryLayer) {
    const t = graph.targets[name];
    for (const link of new Set([...(t.links ?? []), ...(t.interface ?? [])])) {
      const above = libraryLayer.get(link);
      if (above !== undefined && above > layer)
        violations.push(`${name} (layer ${layer + 1}, ${t.folder}/) links ${link} (layer ${above + 1}, ` +
                        `${graph.targets[link].folder}/), a layer above it (PM_LAYERS)`);
    }
  }

  const readmePath = join(graph.source_dir, 'README.md');
  const listed = existsSync(readmePath) ? readmeLayers(readFileSync(readmePath, 'utf8')) : null;
  if (!listed) {
    violations.push('README.md: no layer list (bullets after the line with "layers, from the ground up")');
    return violations;
  }
  const names = (folders) => [...folders].sort().join(', ') || 'nothing';
  for (let i = 0; i < Math.max(listed.length, layers.length); i++) {
    const want = names(layers[i] ?? []);
    const have = names(listed[i] ?? []);
    if (want !== have) violations.push(`README.md: layer ${i + 1} of the layer list names ${have}, PM_LAYERS ${want}`);
  }
  return violations;
}

// The layers README.md lists: the bullets after the line that speaks of "layers, from the ground
// up"; a bullet's folders are the names in backticks that end in "/" outside parentheses, so a
// sub-folder or a header named in an aside is not taken for a folder. Null when there is no list.
function readmeLayers(text) {
  const lines = text.split('\n');
  const start = lines.findIndex((line) => line.includes('layers, from the ground up'));
  if (start < 0) return null;
  const bullets = [];
  for (const line of lines.slice(start + 1)) {
    if (/^[-*] /.test(line)) bullets.push(line.slice(2));
    else if (bullets.length && /^\s+\S/.test(line)) bullets[bullets.length - 1] += ' ' + line.trim();
    else if (bullets.length) break;
  }
  if (!bullets.length) return null;
  return bullets.map((bullet) => {
    let text = bullet;
    let before;
    do {
      before = text;
      text = text.replace(/\([^()]*\)/g, '');
    } while (text !== before);
    return [...text.matchAll(/`([A-Za-z0-9_]+)\/`/g)].map((m) => m[1]);
  });
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const graph = JSON.parse(readFileSync(process.argv[2], 'utf8'));
  const { violations, files, includes } = check(graph);
  for (const v of violations) console.log(v);
  console.log(`include check: ${files} files, ${includes} includes, ${violations.length} outside the link graph, ` +
              'the faces or the layers');
  process.exit(violations.length ? 1 : 0);
}
