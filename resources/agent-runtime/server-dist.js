'use strict';
// Stand-in agent runtime: a dependency-free Node.js server that answers the loopback routes the
// backend calls, with a deterministic echo agent. Test controls exist only when
// PELLOMARIX_STANDIN_TEST=1 (see TEST CONTROLS below); without it every control is ignored.
//
// Launch contract: node server-dist.js --port <n> --brantovo-sidecar --sidecar-role <session|global>
//   [--no-pre-warm] [--agent-dir <dir>] [--session-id <id>]
//
// TEST CONTROLS (environment, only with PELLOMARIX_STANDIN_TEST=1):
//   PELLOMARIX_STANDIN_LOG=<file>           append one JSON line per start (argv, env, pid) and per request,
//                                           and one per IM enqueue taken (kind "im-enqueued": requestId, message,
//                                           and its images when it has any)
//   PELLOMARIX_STANDIN_EXIT_CODE=<n>        exit at once with that code
//   PELLOMARIX_STANDIN_EXIT_WHILE=<file>    exit at once with code 1 while that file exists
//   PELLOMARIX_STANDIN_NO_LISTEN=1          stay alive but never listen
//   PELLOMARIX_STANDIN_READY_PHASE=<p>      never become ready; /health/ready answers 503 with that phase
//   PELLOMARIX_STANDIN_READY_FAIL=1         /health/ready answers 503 with "state":"failed"
//   PELLOMARIX_STANDIN_READY_DELAY_MS=<n>   become ready n ms after listening (phase "warming" before)
//   PELLOMARIX_STANDIN_NO_READY_ROUTE=1     /health/ready answers 404
//   PELLOMARIX_STANDIN_HEALTH_STATUS=<n>    /health answers with that status
//   PELLOMARIX_STANDIN_IGNORE_SIGTERM=1     SIGTERM is ignored
//   PELLOMARIX_STANDIN_GRANDCHILD=1         start a grandchild that ignores SIGTERM (its pid is logged)
//   PELLOMARIX_STANDIN_SESSION_STATES=<json array of snapshots>
//                                           /api/session-state answers them in turn, the last repeating
//   PELLOMARIX_STANDIN_DELETE_STATUS=<json object id -> status>  status of DELETE /sessions/<id>
//   PELLOMARIX_STANDIN_TURN_DELAY_MS=<n>    /cron|goal/execute-sync answer after n ms
//   PELLOMARIX_STANDIN_CHAT_DELAY_MS=<n>    a chat turn's echo comes n ms after /chat/send answers;
//                                           meanwhile /api/session-state says "running" (isBusy),
//                                           afterwards "idle" with the turn's completionTerminal
//   PELLOMARIX_STANDIN_TOOL_ATTACHMENTS_DIR=<dir>  where GET /api/attachment/tool/... reads its files
//   Reply lists (JSON arrays of reply specs, answered in turn, the last repeating; POST /__test/config
//   with the same key in camelCase replaces a list): a spec is {"status": n, "body": value} (JSON),
//   {"status": n, "raw": text} (sent as is), {"close": true} (the connection is destroyed after the
//   request) or, for cron turns only, {"hold": true} (answered only once a /task/stop that confirms names its queueId:
//   {"success": false, "error": "stopped by /task/stop"}).
//   PELLOMARIX_STANDIN_CRON_REPLIES      /cron/execute-sync (default: the echo)
//   PELLOMARIX_STANDIN_TASK_STOP_REPLIES /task/stop (default {"success": true}, any queueId)
//   PELLOMARIX_STANDIN_INBOX_DRAIN_REPLIES  /api/inbox/drain (default {"accepted": true})
//   PELLOMARIX_STANDIN_INBOX_START_REPLIES  /api/inbox/start (default {"accepted": true})
//   PELLOMARIX_STANDIN_SESSION_WATCH_REPLIES /api/session-watch/register (default accepted, registered)
//   An initialising cron turn ("initializeSession": true) writes its session into the data
//   directory's sessions.json under the sessions.lock directory, as the real runtime does.
//   POST /__test/management {method, path, body?, generation?}  this process calls the management
//                                           API (BRANTOVO_MANAGEMENT_PORT) and answers {status, headers,
//                                           body}; generation "own" (default) sends its own
//                                           BRANTOVO_SIDECAR_GENERATION, "none" no header, any other text as is
//   POST /__test/exit {"code": n}           the process exits with that code
//   POST /__test/config {...}               later answers change: "attachment" {status, contentType,
//                                           cacheControl (null: none), body} for /api/attachment/tool,
//                                           "proxyStatus" n for /api/proxy/set, "sessionState" text for
//                                           /api/session-state (ahead of PELLOMARIX_STANDIN_SESSION_STATES)
//   GET /__test/state                       {"proxy": last payload taken by /api/proxy/set, "proxyPosts": n}
//   POST /__test/config {"grokVerify": ...} the answer of POST /api/grok/verify: "success", "fail" (with
//                                           "grokVerifyError" text or none), "status500" (500 with success
//                                           true), "malformed", "delay" (the real answer after
//                                           "grokVerifyDelayMs"), "close"; absent: the real request;
//                                           PELLOMARIX_STANDIN_GROK_VERIFY, _GROK_VERIFY_ERROR and
//                                           _GROK_VERIFY_DELAY_MS set the same from the start
//   POST /api/memory/update answers {"status":"completed"}; PELLOMARIX_STANDIN_MEMORY_UPDATE_REPLIES
//                                           (or "memoryUpdateReplies") is a reply list for it, and
//                                           PELLOMARIX_STANDIN_MEMORY_UPDATE_BY_SESSION (or
//                                           "memoryUpdateBySession") a JSON object session id -> reply
//                                           spec ahead of the list; {"hold": true} answers only once a
//                                           confirming /task/stop names its queueId:
//                                           {"status":"error","reason":"stopped by /task/stop"}
//   (chat path) GET /__test/bytes?size=n&type=t&length=0|1   n bytes of type t, with or without Content-Length
//   GET /__test/invalid-utf8, GET /__test/repeat-headers, GET /__test/slow?ms=n, GET /__test/status/<code>
//   ANY /__test/echo                       the request back as JSON {method, path, headers, body}
//   POST /__test/stream/raw                writes the body as is to every open /chat/stream
//   POST /__test/stream/drop               ends every open /chat/stream
//
// Chat path: GET /chat/stream is a long-lived event stream; POST /chat/send {"message", "turnId"?,
// "end"?} answers at once and then, on every open stream, echoes the message as chat:message-chunk
// events and ends the turn with chat:message-complete (or -error / -stopped for "end" "error" /
// "stopped") carrying a completionTerminal record. GET /refs/<id> serves a spilled response body
// from the shared data directory's refs/ folder.
const http = require('http');
const fs = require('fs');
const os = require('os');
const pathModule = require('path');
const childProcess = require('child_process');

const env = process.env;
const testing = env.PELLOMARIX_STANDIN_TEST === '1';
const control = (name) => (testing ? env['PELLOMARIX_STANDIN_' + name] : undefined);

function parseArgs(argv) {
  const out = { port: 0, role: 'session', agentDir: null, sessionId: null, preWarm: true, sidecar: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') out.port = Number(argv[++i]);
    else if (a === '--sidecar-role') out.role = argv[++i];
    else if (a === '--agent-dir') out.agentDir = argv[++i];
    else if (a === '--session-id') out.sessionId = argv[++i];
    else if (a === '--no-pre-warm') out.preWarm = false;
    else if (a === '--brantovo-sidecar') out.sidecar = true;
  }
  return out;
}

const args = parseArgs(process.argv.slice(2));
const startedAt = Date.now();
const logFile = control('LOG');

function record(entry) {
  if (!logFile) return;
  try {
    const e = Object.assign({ pid: process.pid, port: args.port }, entry);
    // Inbox drains carry whole delivery prompts, which tests compare byte for byte.
    const whole = typeof e.path === 'string' && e.path.split('?')[0] === '/api/inbox/drain';
    if (!whole && typeof e.body === 'string' && e.body.length > 4096) e.body = e.body.slice(0, 4096);
    fs.appendFileSync(logFile, JSON.stringify(e) + '\n');
  } catch (_) {
    // A test that removed its folder early must not crash the runtime.
  }
}

function envSnapshot() {
  const keep = {};
  for (const k of Object.keys(env)) {
    if (k.startsWith('BRANTOVO_') || /proxy/i.test(k) || k.startsWith('PELLOMARIX_')) keep[k] = env[k];
  }
  return keep;
}

record({ kind: 'start', argv: process.argv.slice(1), env: envSnapshot(), cwd: process.cwd() });
process.stderr.write('[startup] stand-in agent runtime pid=' + process.pid + ' port=' + args.port + '\n');

if (control('EXIT_CODE') !== undefined) process.exit(Number(control('EXIT_CODE')));
if (control('EXIT_WHILE') !== undefined && fs.existsSync(control('EXIT_WHILE'))) process.exit(1);
if (control('IGNORE_SIGTERM') === '1') process.on('SIGTERM', () => record({ kind: 'sigterm-ignored' }));
else process.on('SIGTERM', () => process.exit(0));

if (control('GRANDCHILD') === '1') {
  const child = childProcess.spawn(process.execPath,
    ['-e', "process.on('SIGTERM',()=>{});setInterval(()=>{},1000);", 'pm-standin-grandchild'],
    { stdio: 'ignore' });
  record({ kind: 'grandchild', grandchildPid: child.pid });
}

const state = {
  proxy: null,
  proxyPosts: 0,
  overrides: {},
  sessionStates: (() => {
    try { return JSON.parse(control('SESSION_STATES') || 'null'); } catch (_) { return null; }
  })(),
  sessionStateIndex: 0,
  deleteStatus: (() => {
    try { return JSON.parse(control('DELETE_STATUS') || '{}'); } catch (_) { return {}; }
  })(),
  readyAt: Date.now() + Number(control('READY_DELAY_MS') || 0),
  chatTurnsRunning: 0,
  lastDelayedCompletion: null,
};

function send(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function parseJson(text) {
  try { return JSON.parse(text); } catch (_) { return null; }
}

function readiness() {
  if (control('NO_READY_ROUTE') === '1') return [404, { error: 'not found' }];
  if (control('READY_FAIL') === '1') return [503, { ready: false, state: 'failed', phase: 'init', error: 'stand-in init failure' }];
  if (control('READY_PHASE') !== undefined) return [503, { ready: false, phase: control('READY_PHASE') }];
  if (Date.now() < state.readyAt) return [503, { ready: false, phase: 'warming' }];
  return [200, { ready: true, phase: 'ready' }];
}

function sessionState() {
  const forced = state.overrides.sessionState;
  if (typeof forced === 'string') {
    return { sessionState: forced, isBusy: forced === 'running' || forced === 'starting', completionTerminal: null };
  }
  const list = state.sessionStates;
  if (!Array.isArray(list) || list.length === 0) {
    if (state.chatTurnsRunning > 0) return { sessionState: 'running', isBusy: true, completionTerminal: null };
    return { sessionState: 'idle', isBusy: false, completionTerminal: state.lastDelayedCompletion };
  }
  const snap = list[Math.min(state.sessionStateIndex, list.length - 1)];
  state.sessionStateIndex++;
  return snap;
}

const replyLists = {};
function listFor(name) {
  const key = name.toLowerCase().replace(/_([a-z])/g, (_, c) => c.toUpperCase()) + 'Replies';
  if (Array.isArray(state.overrides[key])) {
    if (replyLists[name] && replyLists[name].source === state.overrides[key]) return replyLists[name];
    replyLists[name] = { source: state.overrides[key], specs: state.overrides[key], index: 0 };
    return replyLists[name];
  }
  if (!replyLists[name]) {
    let specs = null;
    try { specs = JSON.parse(control(name + '_REPLIES') || 'null'); } catch (_) { specs = null; }
    replyLists[name] = { source: null, specs: Array.isArray(specs) ? specs : [], index: 0 };
  }
  return replyLists[name];
}
function nextSpec(name) {
  const list = listFor(name);
  if (list.specs.length === 0) return null;
  const spec = list.specs[Math.min(list.index, list.specs.length - 1)];
  list.index++;
  return spec;
}
// Answers with a spec; false when there is none (the caller answers its default).
function answerSpec(spec, req, res) {
  if (!spec) return false;
  if (spec.close) { req.socket.destroy(); return true; }
  const status = Number(spec.status || 200);
  if (typeof spec.raw === 'string') {
    res.writeHead(status, { 'content-type': 'text/plain', 'content-length': Buffer.byteLength(spec.raw) });
    res.end(spec.raw);
    return true;
  }
  send(res, status, spec.body === undefined ? {} : spec.body);
  return true;
}

const heldTurns = new Map();  // queueId -> res

function dataDir() {
  return pathModule.join(env.HOME || process.cwd(), '.pelloMarix');
}
function withSessionsLock(fn) {
  const dir = dataDir();
  const lock = pathModule.join(dir, 'sessions.lock');
  fs.mkdirSync(dir, { recursive: true });
  const until = Date.now() + 5000;
  for (;;) {
    try { fs.mkdirSync(lock); break; } catch (e) {
      if (e.code !== 'EEXIST' || Date.now() > until) throw e;
      const end = Date.now() + 20;
      while (Date.now() < end) { /* brief spin: the lock is short-lived */ }
    }
  }
  try {
    fs.writeFileSync(pathModule.join(lock, 'owner'), 'node:' + process.pid + ':' + startedAt);
    fn(dir);
  } finally {
    fs.rmSync(lock, { recursive: true, force: true });
  }
}
function recordSession(payload) {
  withSessionsLock((dir) => {
    const file = pathModule.join(dir, 'sessions.json');
    let list = [];
    try { list = JSON.parse(fs.readFileSync(file, 'utf8')); } catch (_) { list = []; }
    if (!Array.isArray(list)) list = [];
    if (!list.some((s) => s && s.id === payload.sessionId)) {
      const entry = { id: payload.sessionId, agentDir: args.agentDir || process.cwd(),
        runtime: payload.runtime || 'builtin', lastActiveAt: new Date().toISOString() };
      list.push(entry);
      fs.writeFileSync(file + '.tmp', JSON.stringify(list, null, 2));
      fs.renameSync(file + '.tmp', file);
    }
  });
}

// Account verification: a bearer for purpose "verification" from the management API, then one
// model request to <PELLOMARIX_GROK_API_URL>/v1/responses; a 401 asks once more with
// "auth_recovery", a 403, 429 or 5xx is reported. Answers {success, error}.
function grokBearer(extra) {
  return managementRequest('POST', '/api/grok/bearer', Object.assign({ sessionId: args.sessionId || '' }, extra));
}
function grokResponses(model, token) {
  return new Promise((resolve, reject) => {
    const url = new URL((env.PELLOMARIX_GROK_API_URL || '').replace(/\/+$/, '') + '/v1/responses');
    const data = JSON.stringify({ model, input: 'ping' });
    const lib = url.protocol === 'https:' ? require('https') : http;
    const req = lib.request(url, { method: 'POST', headers: { authorization: 'Bearer ' + token,
      'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } }, (r) => {
      r.resume();
      r.on('end', () => resolve(r.statusCode));
    });
    req.on('error', reject);
    req.end(data);
  });
}
async function grokVerifyReal(ask) {
  const lineage = String(ask.verificationLineage || '');
  const model = String(ask.model || '');
  const purpose = { purpose: 'verification', expectedLineage: lineage };
  let bearer = await grokBearer(purpose);
  if (!bearer.body || bearer.body.ok !== true) return { success: false, error: ((bearer.body || {}).error || {}).message || 'bearer refused' };
  let status = await grokResponses(model, bearer.body.accessToken);
  if (status === 401) {
    bearer = await grokBearer(Object.assign({ reason: 'auth_recovery', rejectedCredentialVersion: bearer.body.credentialVersion }, purpose));
    if (!bearer.body || bearer.body.ok !== true) return { success: false, error: ((bearer.body || {}).error || {}).message || 'bearer refused' };
    status = await grokResponses(model, bearer.body.accessToken);
  }
  if (status >= 200 && status < 300) return { success: true, error: null };
  if (status === 403 || status === 429 || status >= 500) {
    await grokBearer({ reason: 'report', rejectedCredentialVersion: bearer.body.credentialVersion, httpStatus: status });
  }
  return { success: false, error: 'Grok model request failed with HTTP ' + status };
}
// ---- Skill export from a URL ----
// POST /api/skill/export-from-url {url, confirmedSelection} stages a small valid skill package
// under ~/.pelloMarix/tmp/skill-url-export/<uuid>/ and answers {"success": true, "packagePath", ...}.
// Test controls (POST /__test/config "skillExport", or PELLOMARIX_STANDIN_SKILL_EXPORT): "fail"
// (success false with "skillExportError" or "Export refused"), "failBare" (success false, no
// error), "status500" (500 with success true), "notJson".
const skillExportCrcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();
function skillExportCrc(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = skillExportCrcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
// A stored (uncompressed) zip of the given {name, data} files.
function skillExportZip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const file of files) {
    const name = Buffer.from(file.name, 'utf8');
    const data = Buffer.from(file.data, 'utf8');
    const crc = skillExportCrc(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(0, 8); local.writeUInt16LE(0, 10); local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(name.length, 26); local.writeUInt16LE(0, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(0x0314, 4); central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8); central.writeUInt16LE(0, 10); central.writeUInt16LE(0, 12);
    central.writeUInt16LE(0x21, 14); central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24); central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE((0o100644 << 16) >>> 0, 38); central.writeUInt32LE(offset, 42);
    locals.push(local, name, data);
    centrals.push(central, name);
    offset += local.length + name.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(files.length, 8); end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(dir.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}
function skillExportFromUrl(body, res) {
  const ask = parseJson(body) || {};
  const mode = (testing && state.overrides.skillExport) || env.PELLOMARIX_STANDIN_SKILL_EXPORT || '';
  if (mode === 'fail') return send(res, 200, { success: false, error: state.overrides.skillExportError || 'Export refused' });
  if (mode === 'failBare') return send(res, 200, { success: false });
  if (mode === 'status500') return send(res, 500, { success: true });
  if (mode === 'notJson') {
    res.writeHead(200, { 'content-type': 'text/plain' });
    return res.end('not json');
  }
  const id = require('crypto').randomUUID();
  const folder = pathModule.join(env.HOME || os.homedir() || '.', '.pelloMarix', 'tmp', 'skill-url-export', id);
  fs.mkdirSync(folder, { recursive: true });
  const name = 'url-skill';
  const packagePath = pathModule.join(folder, name + '.zip');
  fs.writeFileSync(packagePath, skillExportZip([
    { name: name + '/SKILL.md', data: '---\nname: ' + name + '\ndescription: Exported from ' + String(ask.url) + '\n---\n# URL skill\n' },
    { name: name + '/notes.md', data: 'Staged by the stand-in runtime.\n' },
  ]));
  return send(res, 200, { success: true, packagePath, url: ask.url === undefined ? null : ask.url,
                          confirmedSelection: ask.confirmedSelection === undefined ? null : ask.confirmedSelection });
}
// ---- end of skill export ----

function grokVerify(body, req, res) {
  const ask = parseJson(body) || {};
  // A short-lived verification sidecar takes its control from the environment.
  const mode = testing ? (state.overrides.grokVerify || control('GROK_VERIFY')) : undefined;
  const failText = state.overrides.grokVerifyError || control('GROK_VERIFY_ERROR') || null;
  const delayMs = Number(state.overrides.grokVerifyDelayMs || control('GROK_VERIFY_DELAY_MS') || 1000);
  if (mode === 'success') return send(res, 200, { success: true, error: null });
  if (mode === 'fail') return send(res, 200, { success: false, error: failText });
  if (mode === 'status500') return send(res, 500, { success: true });
  if (mode === 'malformed') return send(res, 200, { error: 5 });
  if (mode === 'close') return req.socket.destroy();
  const run = () => grokVerifyReal(ask).then((answer) => send(res, 200, answer),
    (err) => send(res, 200, { success: false, error: err.message }));
  if (mode === 'delay') return setTimeout(run, delayMs);
  return run();
}

// One request to the desktop program's management API, as the runtime makes it: the sidecar's
// generation in its header. Resolves {status, headers, body} or rejects on a transport failure.
function managementRequest(method, path, body, generation) {
  return new Promise((resolve, reject) => {
    const port = Number(env.BRANTOVO_MANAGEMENT_PORT || 0);
    if (!port) return reject(new Error('BRANTOVO_MANAGEMENT_PORT is not set'));
    const headers = {};
    const given = generation === undefined ? 'own' : generation;
    if (given === 'own') {
      if (env.BRANTOVO_SIDECAR_GENERATION) headers['x-brantovo-sidecar-generation'] = env.BRANTOVO_SIDECAR_GENERATION;
    } else if (given !== 'none') {
      headers['x-brantovo-sidecar-generation'] = String(given);
    }
    let data = null;
    if (body !== undefined && body !== null) {
      data = typeof body === 'string' ? body : JSON.stringify(body);
      headers['content-type'] = 'application/json';
      headers['content-length'] = Buffer.byteLength(data);
    }
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        const parsed = parseJson(text);
        resolve({ status: res.statusCode, headers: res.headers, body: parsed === null ? text : parsed });
      });
    });
    req.on('error', reject);
    if (data !== null) req.write(data);
    req.end();
  });
}

function cronTurn(body, req, res) {
  const payload = parseJson(body) || {};
  // A dispatch is confirmed with the desktop program before the turn spends anything: the task
  // may have been stopped or dispatched anew, or this sidecar replaced, since it was sent.
  if (env.BRANTOVO_MANAGEMENT_PORT && !payload.__authorized) {
    const ask = { taskId: payload.taskId || '', queueId: payload.queueId || '',
                  sessionId: payload.sessionId || args.sessionId || '' };
    managementRequest('POST', '/api/task/turn/authorize', ask).then((answer) => {
      const verdict = answer.body && typeof answer.body === 'object' ? answer.body : {};
      record({ kind: 'turn-authorize', status: answer.status, reply: verdict });
      if (answer.status === 200 && verdict.ok === true) return cronTurn(JSON.stringify(Object.assign({}, payload, { __authorized: true })), req, res);
      send(res, 200, { success: false, error: verdict.error || ('turn authorization answered HTTP ' + answer.status),
                       sessionId: payload.sessionId || args.sessionId || null });
    }, (err) => {
      send(res, 200, { success: false, error: 'turn authorization failed: ' + err.message,
                       sessionId: payload.sessionId || args.sessionId || null });
    });
    return;
  }
  if (payload.initializeSession === true && payload.sessionId) {
    try { recordSession(payload); } catch (e) { record({ kind: 'sessions-write-failed', error: String(e) }); }
  }
  const spec = nextSpec('CRON');
  if (spec && spec.hold) {
    heldTurns.set(String(payload.queueId), res);
    return;
  }
  if (answerSpec(spec, req, res)) return;
  return echoTurn('cron', body, res);
}

// ---- memory auto-update: POST /api/memory/update ----
const heldMemoryUpdates = new Map();  // queueId -> res
function memoryUpdateSpec(sessionId) {
  let bySession = testing ? state.overrides.memoryUpdateBySession : undefined;
  if (!bySession && control('MEMORY_UPDATE_BY_SESSION')) {
    try { bySession = JSON.parse(control('MEMORY_UPDATE_BY_SESSION')); } catch (_) { bySession = null; }
  }
  if (bySession && typeof bySession === 'object' && bySession[sessionId]) return bySession[sessionId];
  return nextSpec('MEMORY_UPDATE');
}
function memoryUpdate(body, req, res) {
  const payload = parseJson(body);
  if (!payload || typeof payload !== 'object') return send(res, 400, { error: 'invalid JSON' });
  const spec = memoryUpdateSpec(String(payload.sessionId || args.sessionId || ''));
  if (spec && spec.hold) {
    heldMemoryUpdates.set(String(payload.queueId), res);
    return;
  }
  if (answerSpec(spec, req, res)) return;
  return send(res, 200, { status: 'completed' });
}
function releaseHeldMemoryUpdate(queueId, confirms) {
  const held = heldMemoryUpdates.get(String(queueId));
  if (!held || !confirms) return;
  heldMemoryUpdates.delete(String(queueId));
  send(held, 200, { status: 'error', reason: 'stopped by /task/stop' });
}
// ---- end memory auto-update ----

function taskStop(body, req, res) {
  const payload = parseJson(body) || {};
  const spec = nextSpec('TASK_STOP');
  // Only a stop that answers success ends the held turn; a refusal leaves it running.
  const confirms = !spec || (spec.body && spec.body.success === true && Number(spec.status || 200) < 300);
  const held = heldTurns.get(String(payload.queueId));
  if (held && confirms) {
    heldTurns.delete(String(payload.queueId));
    send(held, 200, { success: false, error: 'stopped by /task/stop', sessionId: args.sessionId || null });
  }
  releaseHeldMemoryUpdate(payload.queueId, confirms);
  if (answerSpec(spec, req, res)) return;
  send(res, 200, { success: true });
}

function echoTurn(kind, body, res) {
  const payload = parseJson(body) || {};
  const prompt = kind === 'cron' ? payload.prompt : payload.objective;
  const reply = {
    success: true,
    aiRequestedExit: false,
    outputText: 'echo: ' + (prompt === undefined ? '' : String(prompt)),
    sessionId: payload.sessionId || args.sessionId || null,
  };
  setTimeout(() => send(res, 200, reply), Number(control('TURN_DELAY_MS') || 0));
}

const attachmentTypes = { png: 'image/png', txt: 'text/plain; charset=utf-8', json: 'application/json' };

// GET /api/attachment/tool/<session>/<tool call>/<file>: a file one of the agent's tools wrote, kept
// at <agent dir>/.tool-attachments/<session>/<tool call>/<file>, typed by its extension and
// cacheable for a minute. A test may replace the answer through POST /__test/config "attachment".
function toolAttachment(path, res) {
  let names;
  try {
    names = path.slice('/api/attachment/tool/'.length).split('/').map(decodeURIComponent);
  } catch (_) { return send(res, 400, { error: 'bad segment' }); }
  if (names.length !== 3 || names.some((n) => n === '' || n === '.' || n.includes('..') || /[\/\\\0]/.test(n))) {
    return send(res, 400, { error: 'bad attachment path' });
  }
  const o = state.overrides.attachment;
  if (o) {
    const bytes = Buffer.from(o.body !== undefined ? String(o.body) : '', 'utf8');
    const headers = { 'content-type': o.contentType || 'application/octet-stream', 'content-length': bytes.length };
    if (o.cacheControl) headers['cache-control'] = o.cacheControl;
    res.writeHead(Number(o.status || 200), headers);
    return res.end(bytes);
  }
  const root = control('TOOL_ATTACHMENTS_DIR') || pathModule.join(args.agentDir || process.cwd(), '.tool-attachments');
  const file = pathModule.join(root, ...names);
  fs.stat(file, (err, st) => {
    if (err || !st.isFile()) return send(res, 404, { error: 'attachment not found' });
    const ext = (names[2].split('.').pop() || '').toLowerCase();
    res.writeHead(200, { 'content-type': attachmentTypes[ext] || 'application/octet-stream', 'content-length': st.size,
      'cache-control': 'private, max-age=60' });
    fs.createReadStream(file).pipe(res);
  });
}

// ---- chat path: event stream, turns, refs and the request-proxy test routes ----
const streams = new Set();
let turnCounter = 0;

function writeEvent(res, event, data) {
  res.write('event: ' + event + '\n' + 'data: ' + JSON.stringify(data) + '\n\n');
}

function openStream(req, res) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  streams.add(res);
  res.on('close', () => streams.delete(res));
  writeEvent(res, 'chat:status', { sessionId: args.sessionId, state: 'idle' });
}

function broadcast(event, data) {
  for (const res of streams) writeEvent(res, event, data);
}

function chatTurn(body, res) {
  const payload = parseJson(body) || {};
  const turnId = payload.turnId || 'turn-' + (++turnCounter);
  const message = payload.message === undefined ? '' : String(payload.message);
  const end = testing && ['error', 'stopped'].includes(payload.end) ? payload.end : 'complete';
  send(res, 200, { ok: true, turnId });
  const terminal = {
    sessionId: args.sessionId || payload.sessionId || '', workspacePath: args.agentDir || '', turnId,
    turnOwner: null, origin: { kind: 'user', surface: 'chat' }, status: end,
  };
  const delayMs = Number(control('CHAT_DELAY_MS') || 0);
  if (delayMs > 0) state.chatTurnsRunning++;
  const answer = () => {
    for (const word of ('echo: ' + message).split(' ')) broadcast('chat:message-chunk', { turnId, text: word });
    // Both shapes of the record occur: at the top level, and inside "payload".
    if (end === 'complete') broadcast('chat:message-complete', { turnId, completionTerminal: terminal });
    else broadcast('chat:message-' + end, { type: end, payload: { turnId, completionTerminal: terminal } });
    if (delayMs > 0) {
      state.chatTurnsRunning--;
      state.lastDelayedCompletion = terminal;
    }
  };
  if (delayMs > 0) setTimeout(answer, delayMs);
  else setImmediate(answer);
}

function dataDir() {
  return pathModule.join(env.HOME || os.homedir() || '.', '.pelloMarix');
}

function serveRef(id, res) {
  if (!/^[0-9a-f]{32}$/.test(id)) return send(res, 404, { error: 'not found' });
  const file = pathModule.join(dataDir(), 'refs', id);
  let meta = {};
  try { meta = JSON.parse(fs.readFileSync(file + '.meta.json', 'utf8')); } catch (_) { return send(res, 404, { error: 'not found' }); }
  fs.stat(file, (err, st) => {
    if (err) return send(res, 404, { error: 'not found' });
    res.writeHead(200, { 'content-type': meta.mimetype || 'application/octet-stream', 'content-length': st.size });
    fs.createReadStream(file).pipe(res);
  });
}

// n bytes of a repeating pattern, written with back-pressure.
function sendBytes(res, size, type, withLength) {
  const head = { 'content-type': type };
  if (withLength) head['content-length'] = size;
  res.writeHead(200, head);
  const block = Buffer.alloc(64 * 1024, 'abcdefghijklmnopqrstuvwxyz0123456789');
  let left = size;
  const pump = () => {
    while (left > 0) {
      const n = Math.min(left, block.length);
      left -= n;
      if (!res.write(n === block.length ? block : block.subarray(0, n))) return res.once('drain', pump);
    }
    res.end();
  };
  pump();
}

function chatRoute(req, res, body, url) {
  const path = url.pathname;
  if (req.method === 'GET' && path === '/chat/stream') return openStream(req, res), true;
  if (req.method === 'POST' && path === '/chat/send') return chatTurn(body, res), true;
  if (req.method === 'GET' && path.startsWith('/refs/')) return serveRef(path.slice('/refs/'.length), res), true;
  if (!testing || !path.startsWith('/__test/')) return false;
  const q = url.searchParams;
  if (path === '/__test/bytes') {
    sendBytes(res, Number(q.get('size') || 0), q.get('type') || 'application/octet-stream', q.get('length') !== '0');
  } else if (path === '/__test/invalid-utf8') {
    const bytes = Buffer.from([0x6f, 0x6b, 0xff, 0xfe, 0x21]);
    res.writeHead(200, { 'content-type': 'text/plain', 'content-length': bytes.length });
    res.end(bytes);
  } else if (path === '/__test/repeat-headers') {
    res.setHeader('x-dup', ['first', 'last']);
    res.setHeader('x-latin', Buffer.from('caf\u00e9', 'latin1').toString('latin1'));
    send(res, 200, { ok: true });
  } else if (path === '/__test/slow') {
    setTimeout(() => send(res, 200, { slow: true }), Number(q.get('ms') || 0));
  } else if (path.startsWith('/__test/status/')) {
    send(res, Number(path.slice('/__test/status/'.length)), { status: 'as asked' });
  } else if (path === '/__test/echo') {
    send(res, 200, { method: req.method, path: req.url, headers: req.headers, rawHeaders: req.rawHeaders, body });
  } else if (req.method === 'POST' && path === '/__test/stream/raw') {
    for (const s of streams) s.write(req.rawBody || body);
    send(res, 200, { streams: streams.size });
  } else if (req.method === 'POST' && path === '/__test/stream/drop') {
    const n = streams.size;
    for (const s of streams) s.end();
    streams.clear();
    send(res, 200, { dropped: n });
  } else {
    return false;
  }
  return true;
}
// ---- end chat path ----

// ---- goal turns: /goal/execute-sync and /goal/stop ----
// A goal turn speaks the desktop program's turn protocol through the management API, with this
// sidecar's generation: claim (continuation, the payload's queueId and expectedControlRevision),
// mark the goal complete when the goal lets the agent end it, finalize with the echo, answer.
// Test modes (POST /__test/config {"goalMode"} for one sidecar, PELLOMARIX_STANDIN_GOAL_MODE for all):
//   protocol (default) | no-claim (success without claiming) | fail ({"success":false,"error":"boom"})
//   | claim-only (claims, answers success, never finalizes) | garbage (a body that is not JSON)
//   | close (the connection is destroyed) | hang (no answer until /goal/stop names the goal)
// POST /goal/stop is recorded and answers {"success":true}; /__test/config {"goalStop": {status, body}}
// replaces that answer. GET /__test/goal-stops lists the recorded stop bodies.
const goalRuntime = { stops: [], held: new Map() };

function goalMode() {
  if (testing && typeof state.overrides.goalMode === 'string') return state.overrides.goalMode;
  return control('GOAL_MODE') || 'protocol';
}

async function goalProtocolTurn(payload, mode, res) {
  const sessionId = payload.sessionId || args.sessionId || '';
  const identity = { sessionId, goalId: String(payload.goalId || ''), queueId: String(payload.queueId || '') };
  const claim = await managementRequest('POST', '/api/goal/turn/claim', Object.assign({
    kind: 'continuation', expectedControlRevision: Number(payload.expectedControlRevision || 0) }, identity));
  record({ kind: 'goal-claim', status: claim.status, reply: claim.body });
  if (!(claim.status === 200 && claim.body && claim.body.ok === true)) {
    const why = (claim.body && claim.body.error) || ('goal claim answered HTTP ' + claim.status);
    return send(res, 200, { success: false, error: why, sessionId });
  }
  if (mode === 'claim-only') return send(res, 200, { success: true, aiRequestedExit: false, sessionId });
  let exited = false;
  if (payload.aiCanExit === true) {
    const update = await managementRequest('POST', '/api/goal/update', Object.assign({
      status: 'complete', reason: 'echo agent finished' }, identity));
    record({ kind: 'goal-update', status: update.status, reply: update.body });
    exited = !!(update.body && update.body.ok === true);
  }
  const outputText = 'echo: ' + (payload.objective === undefined ? '' : String(payload.objective));
  const finalize = await managementRequest('POST', '/api/goal/turn/finalize', Object.assign({
    success: true, outputText, durationMs: 1, consumedTokens: 0, channelDeliveryExpected: false }, identity));
  record({ kind: 'goal-finalize', status: finalize.status, reply: finalize.body });
  const reply = { success: true, aiRequestedExit: exited, outputText, sessionId };
  setTimeout(() => send(res, 200, reply), Number(control('TURN_DELAY_MS') || 0));
}

function goalTurn(body, req, res) {
  const payload = parseJson(body) || {};
  const mode = goalMode();
  const sessionId = payload.sessionId || args.sessionId || null;
  if (mode === 'no-claim') return send(res, 200, { success: true, aiRequestedExit: false, sessionId });
  if (mode === 'fail') return send(res, 200, { success: false, error: 'boom', sessionId });
  if (mode === 'garbage') {
    res.writeHead(200, { 'content-type': 'text/plain', 'content-length': 9 });
    return res.end('not json!');
  }
  if (mode === 'close') return req.socket.destroy();
  if (mode === 'hang') { goalRuntime.held.set(String(payload.goalId), res); return; }
  goalProtocolTurn(payload, mode, res).catch((err) => {
    send(res, 200, { success: false, error: 'goal turn failed: ' + err.message, sessionId });
  });
}

function goalStop(body, req, res) {
  const payload = parseJson(body) || {};
  goalRuntime.stops.push(payload);
  const configured = testing ? state.overrides.goalStop : undefined;
  const confirms = !configured || (Number(configured.status || 200) < 300 && configured.body && configured.body.success === true);
  const held = goalRuntime.held.get(String(payload.goalId));
  if (held && confirms) {
    goalRuntime.held.delete(String(payload.goalId));
    send(held, 200, { success: false, error: 'stopped by /goal/stop', sessionId: args.sessionId || null });
  }
  if (configured) return answerSpec(configured, req, res);
  send(res, 200, { success: true });
}

function goalRoute(req, res, body, path) {
  if (req.method === 'POST' && path === '/goal/execute-sync') { goalTurn(body, req, res); return true; }
  if (req.method === 'POST' && path === '/goal/stop') { goalStop(body, req, res); return true; }
  if (testing && req.method === 'GET' && path === '/__test/goal-stops') { send(res, 200, { stops: goalRuntime.stops }); return true; }
  return false;
}
// ---- end goal turns ----

// ---- IM routes: enqueue, the IM event stream with its replay ring, heartbeat, new session,
// question answers, runtime models and the recorded configuration posts ----
// TEST CONTROLS (only with PELLOMARIX_STANDIN_TEST=1):
//   PELLOMARIX_STANDIN_IM_RING=<n>          events kept for replay (default 512)
//   PELLOMARIX_STANDIN_IM_EVENTS_DELAY_MS=<n>  an event stream is taken (head, replay, live events)
//                                          only n ms after its request came: a consumer that connects late
//   Reply lists (see above; POST /__test/config with imEnqueueReplies, imHeartbeatReplies,
//   imSessionNewReplies replaces one): PELLOMARIX_STANDIN_IM_ENQUEUE_REPLIES (a spec answers the
//   enqueue instead of the echo and emits no events), PELLOMARIX_STANDIN_IM_HEARTBEAT_REPLIES,
//   PELLOMARIX_STANDIN_IM_SESSION_NEW_REPLIES
//   POST /__test/im/events {"events": [{type, requestId, data}]}  appended to the ring and sent live
//   POST /__test/im/raw                    writes the body to every open event stream ({"base64"}: those bytes)
//   POST /__test/im/drop                   ends every open event stream
//   POST /__test/im/hold {"hold": bool}    held: an enqueue answers but its echo waits for release
//   POST /__test/im/release                emits the echo of every held enqueue
//   GET  /__test/im/state                  {"seq", "ring", "streams", "posts": [{path, body}], "enqueued": [bodies]}
const im = {
  seq: 0, ring: [], cap: Math.max(1, Number(control('IM_RING') || 512)), streams: new Set(),
  hold: false, held: [], posts: [], enqueued: [],
};

function imWrite(res, ev) { res.write('data: ' + JSON.stringify(ev) + '\n\n'); }
function imPush(type, requestId, data) {
  const ev = { seq: ++im.seq, type, requestId, data };
  im.ring.push(ev);
  while (im.ring.length > im.cap) im.ring.shift();
  for (const s of im.streams) imWrite(s, ev);
  return ev;
}
function imOpenEvents(req, res, q) {
  const delay = Math.max(0, Number(control('IM_EVENTS_DELAY_MS') || 0));
  if (delay > 0) return setTimeout(() => imOpenEventsNow(req, res, q), delay);
  imOpenEventsNow(req, res, q);
}
function imOpenEventsNow(req, res, q) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  const since = Number(q.get('since') || 0);
  const replay = q.get('replayRequestId');
  let from = null;  // the first seq to send again
  if (since > 0) from = since + 1;
  else if (replay) {
    const first = im.ring.find((e) => e.requestId === replay);
    if (first) from = first.seq;
  }
  if (from !== null) {
    const oldest = im.ring.length ? im.ring[0].seq : im.seq + 1;
    if (from < oldest && from <= im.seq) {
      imWrite(res, { type: 'gap', requestId: null, data: { reason: 'eviction', droppedSeqs: [from, oldest - 1] } });
    }
    for (const e of im.ring) if (e.seq >= from) imWrite(res, e);
  }
  im.streams.add(res);
  res.on('close', () => im.streams.delete(res));
}
function imRecordBirth(payload) {
  withSessionsLock((dir) => {
    const file = pathModule.join(dir, 'sessions.json');
    let list = [];
    try { list = JSON.parse(fs.readFileSync(file, 'utf8')); } catch (_) { list = []; }
    if (!Array.isArray(list)) list = [];
    const id = args.sessionId || payload.sessionId;
    if (!id || list.some((s) => s && s.id === id)) return;
    list.push({ id, runtime: typeof payload.runtime === 'string' ? payload.runtime : 'builtin',
      runtimeSource: typeof payload.runtimeSource === 'string' ? payload.runtimeSource : null });
    fs.writeFileSync(file + '.tmp', JSON.stringify(list, null, 2));
    fs.renameSync(file + '.tmp', file);
  });
}
function imEcho(requestId, message) {
  const text = 'echo: ' + message;
  imPush('activity', requestId, null);
  const chars = Array.from(text);
  for (let i = 0; i < chars.length; i += 8) imPush('delta', requestId, chars.slice(i, i + 8).join(''));
  imPush('block-end', requestId, text);
  imPush('complete', requestId, { sessionId: args.sessionId || null });
}
function imEnqueue(body, req, res) {
  const payload = parseJson(body);
  if (!payload || typeof payload.message !== 'string' || typeof payload.requestId !== 'string') {
    return send(res, 400, { error: 'message and requestId are required strings' });
  }
  im.enqueued.push(payload);
  if (answerSpec(nextSpec('IM_ENQUEUE'), req, res)) return;
  const taken = { kind: 'im-enqueued', requestId: payload.requestId, message: payload.message };
  if (Array.isArray(payload.images) && payload.images.length > 0) taken.images = payload.images;
  record(taken);
  if (payload.metadataBirthPending === true) imRecordBirth(payload);
  send(res, 200, { sessionId: args.sessionId || null });
  if (im.hold) im.held.push(payload);
  else setImmediate(() => imEcho(payload.requestId, payload.message));
}
function imHeartbeat(body, req, res) {
  const payload = parseJson(body) || {};
  im.posts.push({ path: '/api/im/heartbeat', body: payload });
  if (answerSpec(nextSpec('IM_HEARTBEAT'), req, res)) return;
  const birth = payload.metadataBirthPending === true;
  if (birth) imRecordBirth(payload);
  send(res, 200, { status: 'silent', text: null, reason: null, messageEnqueued: birth });
}
function imRoute(req, res, body, url) {
  const path = url.pathname;
  const q = url.searchParams;
  if (req.method === 'POST' && path === '/api/im/enqueue') return imEnqueue(body, req, res), true;
  if (req.method === 'GET' && path === '/api/im/events') return imOpenEvents(req, res, q), true;
  if (req.method === 'POST' && path === '/api/im/heartbeat') return imHeartbeat(body, req, res), true;
  if (req.method === 'POST' && path === '/api/im/session/new') {
    im.posts.push({ path, body: parseJson(body) });
    if (answerSpec(nextSpec('IM_SESSION_NEW'), req, res)) return true;
    return send(res, 200, { sessionId: require('crypto').randomUUID() }), true;
  }
  if (req.method === 'POST' && path === '/api/ask-user-question/respond') {
    im.posts.push({ path, body: parseJson(body) });
    return send(res, 200, { success: true }), true;
  }
  if (req.method === 'GET' && path === '/api/runtime/models') {
    const type = q.get('type') || 'builtin';
    return send(res, 200, { models: [
      { value: type + '-default', displayName: 'Default (' + type + ')', isDefault: true },
      { value: type + '-fast', displayName: 'Fast (' + type + ')', isDefault: false },
    ] }), true;
  }
  const recorded = ['/api/provider/set', '/api/model/set', '/api/mcp/set', '/api/session/permission-mode', '/api/runtime/config'];
  if (req.method === 'POST' && recorded.includes(path)) {
    const payload = parseJson(body);
    if (payload === null) return send(res, 400, { error: 'invalid JSON' }), true;
    im.posts.push({ path, body: payload });
    return send(res, 200, { success: true }), true;
  }
  if (!testing || !path.startsWith('/__test/im/')) return false;
  if (req.method === 'POST' && path === '/__test/im/events') {
    const list = (parseJson(body) || {}).events || [];
    const sent = list.map((e) => imPush(e.type, e.requestId === undefined ? null : e.requestId, e.data === undefined ? null : e.data).seq);
    return send(res, 200, { seqs: sent }), true;
  }
  if (req.method === 'POST' && path === '/__test/im/raw') {
    // {"base64": ...} writes exact bytes (a character cut in two); any other body as text.
    const asked = parseJson(body);
    const bytes = asked && typeof asked.base64 === 'string' ? Buffer.from(asked.base64, 'base64') : body;
    for (const s of im.streams) s.write(bytes);
    return send(res, 200, { streams: im.streams.size }), true;
  }
  if (req.method === 'POST' && path === '/__test/im/drop') {
    const n = im.streams.size;
    for (const s of im.streams) s.end();
    im.streams.clear();
    return send(res, 200, { dropped: n }), true;
  }
  if (req.method === 'POST' && path === '/__test/im/hold') {
    im.hold = (parseJson(body) || {}).hold !== false;
    return send(res, 200, { hold: im.hold }), true;
  }
  if (req.method === 'POST' && path === '/__test/im/release') {
    const held = im.held.splice(0);
    for (const p of held) imEcho(p.requestId, p.message);
    return send(res, 200, { released: held.length }), true;
  }
  if (req.method === 'GET' && path === '/__test/im/state') {
    return send(res, 200, { seq: im.seq, ring: im.ring.length, streams: im.streams.size, posts: im.posts, enqueued: im.enqueued }), true;
  }
  return false;
}
// ---- end IM routes ----

// ---- channel control: session freezes and per-route answers ----
// POST /api/session/freeze {sessionId, snapshot} and POST /api/session/freeze-current
// {metadataBirthPending, metadataIndexed} answer {"success": true}; neither touches sessions.json.
// Each is recorded in the IM posts (GET /__test/im/state), as the settings posts are.
// TEST CONTROLS (only with PELLOMARIX_STANDIN_TEST=1): POST /__test/config {"routeStatus": {path: n},
// "routeDelayMs": {path: ms}} answers that path (the two freezes, /api/provider/set, /api/model/set,
// /api/mcp/set, /api/session/permission-mode, /api/runtime/config) with status n, after ms.
const controlPaths = ['/api/session/freeze', '/api/session/freeze-current', '/api/provider/set', '/api/model/set',
  '/api/mcp/set', '/api/session/permission-mode', '/api/runtime/config'];
function controlRoute(req, res, body, path) {
  if (req.method !== 'POST' || !controlPaths.includes(path)) return false;
  const isFreeze = path === '/api/session/freeze' || path === '/api/session/freeze-current';
  const statusOf = testing && state.overrides.routeStatus ? state.overrides.routeStatus[path] : undefined;
  const delayOf = testing && state.overrides.routeDelayMs ? Number(state.overrides.routeDelayMs[path] || 0) : 0;
  if (!isFreeze && statusOf === undefined && !delayOf) return false;  // the IM routes' own answer
  const payload = parseJson(body);
  if (payload === null) return send(res, 400, { error: 'invalid JSON' }), true;
  im.posts.push({ path, body: payload });
  const status = statusOf === undefined ? 200 : Number(statusOf);
  const answer = () => send(res, status, status < 300 ? { success: true } : { error: 'refused by test control' });
  if (delayOf > 0) setTimeout(answer, delayOf);
  else answer();
  return true;
}
// ---- end channel control ----

// ---- bot turns: tool approvals and questions of the echo agent, enqueue pacing ----
// POST /api/im/permission-response {requestId, decision} is recorded in the IM posts and answers
// {"success": true} (PELLOMARIX_STANDIN_IM_PERMISSION_REPLIES / "imPermissionReplies": a reply list).
// /api/ask-user-question/respond likewise (PELLOMARIX_STANDIN_IM_QUESTION_REPLIES / "imQuestionReplies",
// e.g. [{"body":{"success":false}},{"body":{"success":true}}] for one refusal).
// TEST CONTROLS (only with PELLOMARIX_STANDIN_TEST=1):
//   message "__pm_test__ permission"  the agent asks to run the tool "Bash" (permission-request) and,
//                                     once answered, replies "permission: <decision>"
//   message "__pm_test__ question"    the agent asks one question (ask-user-question-request, id
//                                     "color", options "Red" and "Blue") and, once answered, replies
//                                     "answer: <answers as JSON>" ("answer: cancelled" for null)
//   PELLOMARIX_STANDIN_IM_ENQUEUE_DELAY_MS=<n> (or "imEnqueueDelayMs")  every enqueue answers after n ms
//   GET /__test/im/turns                 {"openEnqueues", "maxOpenEnqueues", "waiting": {"permission": [ids],
//                                        "question": [ids]}}
const botTurns = { open: 0, maxOpen: 0, permission: new Map(), question: new Map() };
function botTurnEnqueueDelay() {
  if (!testing) return 0;
  const asked = state.overrides.imEnqueueDelayMs !== undefined ? state.overrides.imEnqueueDelayMs : control('IM_ENQUEUE_DELAY_MS');
  return Math.max(0, Number(asked || 0));
}
function botTurnReply(requestId, text) {
  imPush('delta', requestId, text);
  imPush('block-end', requestId, text);
  imPush('complete', requestId, { sessionId: args.sessionId || null });
}
// Answers an enqueue that asks for a tool or a question; false for any other message.
function botTurnScripted(payload, res) {
  if (!testing) return false;
  const text = String(payload.message || '').trim();
  if (text !== '__pm_test__ permission' && text !== '__pm_test__ question') return false;
  im.enqueued.push(payload);
  send(res, 200, { sessionId: args.sessionId || null });
  const rid = payload.requestId;
  setImmediate(() => {
    imPush('activity', rid, null);
    if (text === '__pm_test__ permission') {
      const ask = 'perm-' + rid;
      botTurns.permission.set(ask, rid);
      imPush('permission-request', rid, JSON.stringify({ requestId: ask, toolName: 'Bash', input: { command: 'ls' } }));
    } else {
      const ask = 'q-' + rid;
      botTurns.question.set(ask, rid);
      imPush('ask-user-question-request', rid, JSON.stringify({ requestId: ask, questions: [
        { id: 'color', question: 'Which colour?', header: 'Colour', multiSelect: false, required: true,
          options: [{ label: 'Red', description: '' }, { label: 'Blue', description: '' }] }] }));
    }
  });
  return true;
}
function botTurnRoute(req, res, body, url) {
  const path = url.pathname;
  if (req.method === 'POST' && path === '/api/im/permission-response') {
    const payload = parseJson(body) || {};
    im.posts.push({ path, body: payload });
    if (answerSpec(nextSpec('IM_PERMISSION'), req, res)) return true;
    send(res, 200, { success: true });
    const rid = botTurns.permission.get(payload.requestId);
    if (rid !== undefined) {
      botTurns.permission.delete(payload.requestId);
      setImmediate(() => botTurnReply(rid, 'permission: ' + payload.decision));
    }
    return true;
  }
  if (req.method === 'POST' && path === '/api/ask-user-question/respond') {
    const payload = parseJson(body) || {};
    im.posts.push({ path, body: payload });
    const spec = nextSpec('IM_QUESTION');
    const refused = spec && (Number(spec.status || 200) >= 300 || !spec.body || spec.body.success !== true);
    if (!answerSpec(spec, req, res)) send(res, 200, { success: true });
    const rid = botTurns.question.get(payload.requestId);
    if (rid !== undefined && !refused) {
      botTurns.question.delete(payload.requestId);
      const shown = payload.answers === null ? 'cancelled' : JSON.stringify(payload.answers);
      setImmediate(() => botTurnReply(rid, 'answer: ' + shown));
    }
    return true;
  }
  if (req.method === 'POST' && path === '/api/im/enqueue') {
    const payload = parseJson(body);
    if (!payload || typeof payload.message !== 'string' || typeof payload.requestId !== 'string') return false;
    const delay = botTurnEnqueueDelay();
    if (delay === 0 && !testing) return false;
    botTurns.open++;
    botTurns.maxOpen = Math.max(botTurns.maxOpen, botTurns.open);
    const answer = () => {
      botTurns.open--;
      if (!botTurnScripted(payload, res)) imEnqueue(body, req, res);
    };
    if (delay > 0) setTimeout(answer, delay);
    else answer();
    return true;
  }
  if (testing && req.method === 'GET' && path === '/__test/im/turns') {
    return send(res, 200, { openEnqueues: botTurns.open, maxOpenEnqueues: botTurns.maxOpen, waiting: {
      permission: Array.from(botTurns.permission.keys()), question: Array.from(botTurns.question.keys()) } }), true;
  }
  return false;
}
// ---- end bot turns ----

// ---- manual wakes from the management API ----
// POST /api/im/system-event {event, content} is recorded in the IM posts (GET /__test/im/state)
// and answers {"success": true} (PELLOMARIX_STANDIN_IM_SYSTEM_EVENT_REPLIES / "imSystemEventReplies":
// a reply list, e.g. [{"status": 500, "body": {}}], [{"close": true}] or [{"hold": true}], which
// never answers: the caller's own time-out ends the wait).
function wakeRoute(req, res, body, path) {
  if (req.method !== 'POST' || path !== '/api/im/system-event') return false;
  im.posts.push({ path, body: parseJson(body) });
  const spec = nextSpec('IM_SYSTEM_EVENT');
  if (spec && spec.hold) return true;
  if (!answerSpec(spec, req, res)) send(res, 200, { success: true });
  return true;
}
// ---- end manual wakes ----

function handle(req, res, body) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = url.pathname;
  record({ kind: 'request', method: req.method, path: req.url, headers: req.headers, body });
  if (chatRoute(req, res, body, url)) return;
  if (goalRoute(req, res, body, path)) return;
  if (controlRoute(req, res, body, path)) return;
  if (botTurnRoute(req, res, body, url)) return;
  if (imRoute(req, res, body, url)) return;
  if (wakeRoute(req, res, body, path)) return;

  if (req.method === 'GET' && path === '/health') {
    const status = Number(control('HEALTH_STATUS') || 200);
    return send(res, status, {
      status: status < 300 ? 'ok' : 'error', pid: process.pid, port: args.port, role: args.role,
      sidecarId: env.BRANTOVO_SIDECAR_ID || null, generation: env.BRANTOVO_SIDECAR_GENERATION || null,
    });
  }
  if (req.method === 'GET' && path === '/health/ready') {
    const [status, reply] = readiness();
    return send(res, status, reply);
  }
  if (req.method === 'GET' && path === '/api/session-state') return send(res, 200, sessionState());
  if (req.method === 'POST' && path === '/api/proxy/set') {
    const payload = parseJson(body);
    if (payload === null) return send(res, 400, { error: 'invalid JSON' });
    state.proxyPosts++;
    if (state.overrides.proxyStatus) return send(res, Number(state.overrides.proxyStatus), { error: 'refused' });
    state.proxy = payload;
    return send(res, 200, { ok: true });
  }
  if (req.method === 'GET' && path.startsWith('/api/attachment/tool/')) return toolAttachment(path, res);
  if (req.method === 'POST' && path === '/cron/execute-sync') return cronTurn(body, req, res);
  if (req.method === 'POST' && path === '/task/stop') return taskStop(body, req, res);
  if (req.method === 'POST' && path === '/api/memory/update') return memoryUpdate(body, req, res);
  if (req.method === 'POST' && path === '/api/inbox/drain') {
    if (answerSpec(nextSpec('INBOX_DRAIN'), req, res)) return;
    return send(res, 200, { accepted: true });
  }
  if (req.method === 'POST' && path === '/api/inbox/start') {
    if (answerSpec(nextSpec('INBOX_START'), req, res)) return;
    return send(res, 200, { accepted: true });
  }
  if (req.method === 'POST' && path === '/api/session-watch/register') {
    if (answerSpec(nextSpec('SESSION_WATCH'), req, res)) return;
    return send(res, 200, { accepted: true, delivery: 'registered', targetStateAtRegistration: 'running' });
  }
  if (req.method === 'DELETE' && path.startsWith('/sessions/')) {
    const token = env.BRANTOVO_SESSION_DELETE_AUTHORITY;
    const given = req.headers['x-brantovo-session-delete-authority'];
    if (!token || given !== token) return send(res, 401, { error: 'unauthorized' });
    const id = decodeURIComponent(path.slice('/sessions/'.length));
    const status = Number(state.deleteStatus[id] || 200);
    return send(res, status, status < 300 ? { deleted: true, sessionId: id } : { error: 'refused', sessionId: id });
  }
  if (req.method === 'POST' && path === '/api/skill/export-from-url') return skillExportFromUrl(body, res);
  if (req.method === 'POST' && path === '/api/grok/verify') return grokVerify(body, req, res);
  if (testing && req.method === 'POST' && path === '/__test/config') {
    Object.assign(state.overrides, parseJson(body) || {});
    return send(res, 200, state.overrides);
  }
  if (testing && req.method === 'GET' && path === '/__test/state') {
    return send(res, 200, { proxy: state.proxy, proxyPosts: state.proxyPosts });
  }
  if (testing && req.method === 'POST' && path === '/__test/management') {
    const ask = parseJson(body) || {};
    managementRequest(String(ask.method || 'GET'), String(ask.path || '/'), ask.body, ask.generation).then(
      (answer) => send(res, 200, answer),
      (err) => send(res, 502, { error: err.message }));
    return;
  }
  if (testing && req.method === 'POST' && path === '/__test/exit') {
    const code = Number((parseJson(body) || {}).code || 0);
    send(res, 200, { exiting: code });
    return setTimeout(() => process.exit(code), 10);
  }
  return send(res, 404, { error: 'not found', path });
}

if (control('NO_LISTEN') === '1') {
  setInterval(() => {}, 1000);
} else {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      // The raw stream route writes the bytes it got, character cuts and invalid bytes included.
      req.rawBody = Buffer.concat(chunks);
      handle(req, res, req.rawBody.toString('utf8'));
    });
  });
  server.on('error', (err) => {
    process.stderr.write('[stand-in] listen failed: ' + err.message + '\n');
    process.exit(1);
  });
  server.listen(args.port, '127.0.0.1', () => {
    process.stdout.write('[stand-in] listening on 127.0.0.1:' + args.port + ' role=' + args.role + '\n');
    process.stdout.write('[Logger] Unified logging initialized\n');
    process.stdout.write('[stand-in] after logger init\n');
  });
}
