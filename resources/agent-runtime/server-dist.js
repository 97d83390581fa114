'use strict';
// Stand-in agent runtime: a dependency-free Node.js server that answers the loopback routes the
// backend calls, with a deterministic echo agent. Test controls exist only when
// PELLOMARIX_STANDIN_TEST=1 (see TEST CONTROLS below); without it every control is ignored.
//
// Launch contract: node server-dist.js --port <n> --brantovo-sidecar --sidecar-role <session|global>
//   [--no-pre-warm] [--agent-dir <dir>] [--session-id <id>]
//
// TEST CONTROLS (environment, only with PELLOMARIX_STANDIN_TEST=1):
//   PELLOMARIX_STANDIN_LOG=<file>           append one JSON line per start (argv, env, pid) and per request
//   PELLOMARIX_STANDIN_EXIT_CODE=<n>        exit at once with that code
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
//   PELLOMARIX_STANDIN_TOOL_ATTACHMENTS_DIR=<dir>  where GET /api/attachment/tool/... reads its files
//   POST /__test/exit {"code": n}           the process exits with that code
const http = require('http');
const fs = require('fs');
const nodePath = require('path');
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
const logFile = control('LOG');

function record(entry) {
  if (!logFile) return;
  try {
    fs.appendFileSync(logFile, JSON.stringify(Object.assign({ pid: process.pid, port: args.port }, entry)) + '\n');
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
  sessionStates: (() => {
    try { return JSON.parse(control('SESSION_STATES') || 'null'); } catch (_) { return null; }
  })(),
  sessionStateIndex: 0,
  deleteStatus: (() => {
    try { return JSON.parse(control('DELETE_STATUS') || '{}'); } catch (_) { return {}; }
  })(),
  readyAt: Date.now() + Number(control('READY_DELAY_MS') || 0),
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
  const list = state.sessionStates;
  if (!Array.isArray(list) || list.length === 0) {
    return { sessionState: 'idle', isBusy: false, completionTerminal: null };
  }
  const snap = list[Math.min(state.sessionStateIndex, list.length - 1)];
  state.sessionStateIndex++;
  return snap;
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

// ---- Tool attachments ----
// GET /api/attachment/tool/<session>/<tool call>/<file>: a file one of the agent's tools wrote, kept
// at <agent dir>/.tool-attachments/<session>/<tool call>/<file>.
function serveToolAttachment(path, res) {
  const parts = path.slice('/api/attachment/tool/'.length).split('/');
  let names;
  try { names = parts.map(decodeURIComponent); } catch (_) { return send(res, 400, { error: 'bad segment' }); }
  if (names.length !== 3 || names.some((n) => n === '' || n === '.' || n.includes('..') || /[\/\\\0]/.test(n))) {
    return send(res, 400, { error: 'bad attachment path' });
  }
  const root = control('TOOL_ATTACHMENTS_DIR') || nodePath.join(args.agentDir || process.cwd(), '.tool-attachments');
  const file = nodePath.join(root, ...names);
  fs.stat(file, (err, st) => {
    if (err || !st.isFile()) return send(res, 404, { error: 'attachment not found' });
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': st.size });
    fs.createReadStream(file).pipe(res);
  });
}

function handle(req, res, body) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = url.pathname;
  record({ kind: 'request', method: req.method, path: req.url, headers: req.headers, body });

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
    state.proxy = payload;
    return send(res, 200, { ok: true });
  }
  if (req.method === 'POST' && path === '/cron/execute-sync') return echoTurn('cron', body, res);
  if (req.method === 'POST' && path === '/goal/execute-sync') return echoTurn('goal', body, res);
  if (req.method === 'GET' && path.startsWith('/api/attachment/tool/')) return serveToolAttachment(path, res);
  if (req.method === 'DELETE' && path.startsWith('/sessions/')) {
    const token = env.BRANTOVO_SESSION_DELETE_AUTHORITY;
    const given = req.headers['x-brantovo-session-delete-authority'];
    if (!token || given !== token) return send(res, 401, { error: 'unauthorized' });
    const id = decodeURIComponent(path.slice('/sessions/'.length));
    const status = Number(state.deleteStatus[id] || 200);
    return send(res, status, status < 300 ? { deleted: true, sessionId: id } : { error: 'refused', sessionId: id });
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
    req.on('end', () => handle(req, res, Buffer.concat(chunks).toString('utf8')));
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
