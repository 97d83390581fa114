// Plugin bridge: one Node.js process per plugin channel, serving the loopback HTTP routes the
// backend's bridge adapter calls. This build's bridge loads no plugin code, so outside test mode
// its /status reports an error and the channel never becomes ready.
//
// Launch contract: node [--import <loader url>] plugin-bridge-dist.mjs --brantovo-sidecar
//   --plugin-dir <dir> --port <n> --appcore-port <n> --bot-id <id>
// Environment: BRIDGE_PLUGIN_CONFIG (the channel's plugin settings, JSON), OPENCLAW_STATE_DIR,
//   OPENCLAW_CONFIG_PATH, OPENCLAW_OAUTH_DIR.
//
// TEST MODE (PELLOMARIX_STANDIN_TEST=1): a loopback chat platform.
//   PELLOMARIX_STANDIN_BRIDGE_LOG=<file>  one JSON line per start and per request, each with pid and
//     port: {"kind":"start",argv,cwd,env (BRIDGE_* and OPENCLAW_* only)},
//     {"kind":"request",method,path,body (parsed; strings over 200 characters cut)}
//   POST /__test/inbound {message fields}  posts them (with botId and pluginId added unless given)
//     to the management API's /api/im-bridge/message and answers {status, body}
//   GET /__test/requests                  the requests seen so far, as logged
//   Modes, from the "standin" member of BRIDGE_PLUGIN_CONFIG:
//     neverHealthy: true      /health and /health/live answer 503
//     readyAfterPolls: n      /status answers ready from its n-th call on (default 1)
//     statusError: text       /status answers {"ready": false, "error": text}
//     editStatus: n           /edit-message answers with that status
//     sendMediaStatus: n      /send-media answers with that status and a text body
//     uncut: true             request bodies are logged whole (a large media body checked byte for byte)
//     noCapabilities: true    /capabilities answers 404
//     healthLive404: true     /health/live answers 404
//     capabilities: object    the /capabilities reply
//     displayName: text|null  the /identity name (default "Standin Bot")
//     pluginId: text          the pluginId /__test/inbound adds (default: the plugin folder's name)
//     grandchild: true        starts an idle child process in the bridge's group (logged as
//                             {"kind":"grandchild","child":pid}); it outlives a bridge that exits
//   Start-up prints "[standin] up" and "Heartbeat ACK" on stdout, "   [sdk-shim] up" and
//   "[Startup] up" on stderr (the backend's output readers are tested on them).

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';

function flag(name) {
    const i = process.argv.indexOf(name);
    return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

const port = Number(flag('--port') || 0);
const appcorePort = Number(flag('--appcore-port') || 0);
const botId = flag('--bot-id') || '';
const pluginDir = flag('--plugin-dir') || '';
const testMode = process.env.PELLOMARIX_STANDIN_TEST === '1';
const logFile = testMode ? process.env.PELLOMARIX_STANDIN_BRIDGE_LOG : undefined;

let pluginConfig = {};
try {
    pluginConfig = JSON.parse(process.env.BRIDGE_PLUGIN_CONFIG || '{}') || {};
} catch {
    pluginConfig = {};
}
const modes = testMode && pluginConfig && typeof pluginConfig.standin === 'object' && pluginConfig.standin
    ? pluginConfig.standin : {};

const seen = [];
let statusPolls = 0;
let nextMessage = 1;
let nextStream = 1;

function cut(value) {
    if (typeof value === 'string') return value.length > 200 ? value.slice(0, 200) + '…' : value;
    if (Array.isArray(value)) return value.map(cut);
    if (value && typeof value === 'object') {
        const out = {};
        for (const [k, v] of Object.entries(value)) out[k] = cut(v);
        return out;
    }
    return value;
}

function logLine(entry) {
    if (!logFile) return;
    try {
        fs.appendFileSync(logFile, JSON.stringify({ pid: process.pid, port, ...entry }) + '\n');
    } catch {}
}

function send(res, status, body) {
    const text = body === undefined ? '' : JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
}

function postManagement(body) {
    return new Promise((resolve) => {
        const text = JSON.stringify(body);
        const req = http.request({
            host: '127.0.0.1', port: appcorePort, method: 'POST', path: '/api/im-bridge/message',
            headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) },
        }, (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => {
                const raw = Buffer.concat(chunks).toString('utf8');
                let parsed = raw;
                try { parsed = JSON.parse(raw); } catch {}
                resolve({ status: res.statusCode, body: parsed });
            });
        });
        req.on('error', (e) => resolve({ status: 0, body: String(e && e.message || e) }));
        req.end(text);
    });
}

function capabilities() {
    if (modes.capabilities && typeof modes.capabilities === 'object') return modes.capabilities;
    return {
        textChunkLimit: 4000,
        capabilities: { edit: true },
        commands: [{ name: 'ping', description: 'Answer pong' }],
        toolGroups: [],
    };
}

async function route(req, res, body) {
    const p = req.url.split('?')[0];
    const m = req.method;
    if (testMode && p === '/__test/inbound' && m === 'POST') {
        const message = { ...(body || {}) };
        if (message.botId === undefined) message.botId = botId;
        if (message.pluginId === undefined) message.pluginId = modes.pluginId || path.basename(pluginDir);
        return send(res, 200, await postManagement(message));
    }
    if (testMode && p === '/__test/requests' && m === 'GET') return send(res, 200, seen);
    if (p === '/health' && m === 'GET') return send(res, modes.neverHealthy ? 503 : 200, { ok: !modes.neverHealthy });
    if (p === '/health/live' && m === 'GET') {
        if (modes.healthLive404) return send(res, 404, { error: 'not found' });
        return send(res, modes.neverHealthy ? 503 : 200, { ok: !modes.neverHealthy });
    }
    if (p === '/health/functional' && m === 'GET') return send(res, 200, { ok: true });
    if (p === '/stop' && m === 'POST') {
        send(res, 200, { ok: true });
        setTimeout(() => process.exit(0), 20);
        return;
    }
    if (!testMode) {
        if (p === '/status' && m === 'GET') {
            return send(res, 200, { ready: false, error: 'this build\'s plugin bridge cannot load OpenClaw plugins' });
        }
        return send(res, 503, { error: 'no plugin loaded' });
    }
    // ---- media sends: mode sendMediaStatus: n answers /send-media with n and a text body ----
    if (p === '/send-media' && m === 'POST' && Number.isInteger(modes.sendMediaStatus)) {
        res.writeHead(modes.sendMediaStatus, { 'content-type': 'text/plain' });
        res.end('upload refused by the test platform');
        return;
    }
    // ---- end media sends ----
    switch (`${m} ${p}`) {
    case 'GET /capabilities':
        if (modes.noCapabilities) return send(res, 404, { error: 'not found' });
        return send(res, 200, capabilities());
    case 'GET /status': {
        statusPolls += 1;
        if (typeof modes.statusError === 'string') return send(res, 200, { ready: false, error: modes.statusError });
        const after = Number.isInteger(modes.readyAfterPolls) ? modes.readyAfterPolls : 1;
        return send(res, 200, { ready: statusPolls >= after });
    }
    case 'GET /identity':
        return send(res, 200, { displayName: modes.displayName === undefined ? 'Standin Bot' : modes.displayName });
    case 'POST /send-text':
        return send(res, 200, { ok: true, messageId: `m${nextMessage++}` });
    case 'POST /edit-message':
        if (Number.isInteger(modes.editStatus)) return send(res, modes.editStatus, { error: 'edit refused' });
        return send(res, 200, { ok: true });
    case 'POST /delete-message':
    case 'POST /send-media':
    case 'POST /start-dispatch':
    case 'POST /stream-chunk':
    case 'POST /finish-stream-block':
    case 'POST /complete-dispatch':
    case 'POST /abort-dispatch':
        return send(res, 200, { ok: true });
    case 'POST /start-stream':
        return send(res, 200, { streamId: `s${nextStream++}` });
    case 'POST /execute-command': {
        const name = body && body.command;
        if (name === 'ping') return send(res, 200, { ok: true, result: 'pong' });
        return send(res, 200, { ok: false, error: `unknown command: ${name}` });
    }
    case 'POST /restart-gateway':
        return send(res, 200, { ok: true, restarted: true, accountId: body && body.accountId !== undefined ? body.accountId : null });
    case 'POST /qr-login-start':
        return send(res, 200, { ok: true, sessionKey: 'qr-1', qrDataUrl: 'data:image/png;base64,' });
    case 'POST /qr-login-wait':
        return send(res, 200, { ok: true, connected: true, sessionKey: body && body.sessionKey || null, timeoutMs: body && body.timeoutMs });
    default:
        return send(res, 404, { error: `no route ${m} ${p}` });
    }
}

const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
        const raw = Buffer.concat(chunks).toString('utf8');
        let body = null;
        if (raw.length > 0) {
            try { body = JSON.parse(raw); } catch { body = raw; }
        }
        const p = req.url.split('?')[0];
        if (testMode && !p.startsWith('/__test/')) {
            const entry = { kind: 'request', method: req.method, path: p, body: modes.uncut === true ? body : cut(body) };
            seen.push(entry);
            logLine(entry);
        }
        route(req, res, body).catch((e) => send(res, 500, { error: String(e && e.message || e) }));
    });
});

if (testMode) {
    const env = {};
    for (const [k, v] of Object.entries(process.env))
        if (k.startsWith('BRIDGE_') || k.startsWith('OPENCLAW_')) env[k] = v;
    logLine({ kind: 'start', argv: process.argv.slice(1), execArgv: process.execArgv, cwd: process.cwd(), env });
}

if (testMode && modes.grandchild) {
    const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)'], { stdio: 'ignore' });
    logLine({ kind: 'grandchild', child: child.pid });
}

server.listen(port, '127.0.0.1', () => {
    if (testMode) {
        process.stdout.write('[standin] up\nHeartbeat ACK\n');
        process.stderr.write('   [sdk-shim] up\n[Startup] up\n');
    }
});

process.on('SIGTERM', () => process.exit(0));
