#!/usr/bin/env node
// brantovo: the command-line tool of Pellomarix. Each command calls the desktop program's
// management API: `brantovo <group> <words…> [--key text]… [--json '<object>']` is a request to
// /api/<group>/<words joined by "/">, a GET for the reading words (list, get, status, runs,
// read-doc, channels, runtime-status) with the keys as its query, otherwise a POST with the
// keys as its JSON body. Words the program has no route for are an unknown command.
'use strict';

const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');

const VERSION = '0.4.4';

// The groups the management API has routes for: the word, what its commands are, one of them.
const GROUPS = [
  ['task', 'tasks: list, get, create-direct, update, run, …', 'list'],
  ['cron', 'scheduled tasks: list, create, status, runs, run, stop, …', 'list'],
  ['goal', 'session goals: create, get, update, objective, turn …', 'get'],
  ['thought', 'thoughts: list, create', 'list'],
  ['im', 'IM channels: channels, send-media, mirror, wake', 'channels'],
  ['agent', 'agents: runtime-status, stop-channel, stop-channels, reload-config', 'runtime-status'],
  ['session', 'sessions: watch', 'watch'],
  ['space', 'Dazo Zerer: list, whoami, issue …, goal list, attachment …', 'list'],
  ['plugin', 'IM plugins: list, install, uninstall', 'list'],
  ['mcp', 'MCP servers: remove-references', 'remove-references'],
  ['runtime', 'the agent runtime\'s child processes: sdk-child admit, sdk-child settle', 'sdk-child admit'],
];
const COMMANDS = GROUPS.concat([['version', 'print the version']]);

const READING_WORDS = new Set(['list', 'get', 'status', 'runs', 'read-doc', 'channels', 'runtime-status']);

function usage() {
  const width = Math.max(...COMMANDS.map(([word]) => word.length));
  const lines = ['Usage: brantovo <command> [options]',
                 '       brantovo <group> <words...> [--key value]... [--json \'<object>\']', '', 'Commands:'];
  for (const [word, what] of COMMANDS) lines.push('  ' + word.padEnd(width) + '  ' + what);
  lines.push('', 'Options:', '  -h, --help          show this help',
             '  --<key> <value>     a field of the request (text)',
             '  --json <object>     fields of the request as a JSON object (typed values)');
  return lines.join('\n') + '\n';
}

// The address and token the running program published; the port from the environment wins.
function managementAddress() {
  const home = process.env.HOME || os.homedir();
  let published = null;
  try {
    published = JSON.parse(fs.readFileSync(path.join(home, '.pelloMarix', 'management-api.json'), 'utf8'));
  } catch (_) {
    published = null;
  }
  const fromEnv = Number(process.env.BRANTOVO_MANAGEMENT_PORT || 0);
  const port = fromEnv || (published && Number(published.port)) || 0;
  const token = published && typeof published.token === 'string' ? published.token : null;
  return { port, token };
}

function parseRequest(args) {
  const words = [];
  const fields = {};
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '--json') {
      if (i + 1 >= args.length) throw new Error('--json needs a JSON object');
      let value;
      try {
        value = JSON.parse(args[++i]);
      } catch (e) {
        throw new Error('--json is not valid JSON: ' + e.message);
      }
      if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error('--json must be a JSON object');
      Object.assign(fields, value);
    } else if (arg.startsWith('--') && arg.length > 2) {
      const eq = arg.indexOf('=');
      if (eq > 2) {
        fields[arg.slice(2, eq)] = arg.slice(eq + 1);
      } else {
        if (i + 1 >= args.length) throw new Error(arg + ' needs a value');
        fields[arg.slice(2)] = args[++i];
      }
    } else {
      words.push(arg);
    }
  }
  return { words, fields };
}

// The program's answer to a request it has no route for: 404 (or 405 for a route of another
// method) with an empty body.
function unknownCommand(words) {
  process.stderr.write("Error: unknown command '" + words.join(' ') + "'; see pellomarix --help\n");
  return 1;
}

function isMissingRoute(answer) {
  return (answer.status === 404 || answer.status === 405) && answer.text.trim() === '';
}

function call(method, urlPath, body, address) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (address.token) headers['x-brantovo-management-token'] = address.token;
    let data = null;
    if (body !== null) {
      data = JSON.stringify(body);
      headers['content-type'] = 'application/json';
      headers['content-length'] = Buffer.byteLength(data);
    }
    const req = http.request({ host: '127.0.0.1', port: address.port, method, path: urlPath, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    if (data !== null) req.write(data);
    req.end();
  });
}

// ---- space: the Dazo Zerer commands ----
// `brantovo space <words…>` always POSTs to /api/space/<words joined by "-">: `--space` is the
// Space's slug, the current folder the workspace unless --workspacePath names one; other
// `--key value` pairs and `--json '<object>'` are merged in. A bare `--json` (or any flag without
// a value) is a switch. `issue view <id>` reads one Issue, `--comments` adds its first comments.
const SPACE_NUMBER_KEYS = new Set(['limit', 'commentsLimit', 'expectedNotificationVersion']);
const SPACE_BOOLEAN_KEYS = new Set(['humanOnly', 'includeSubtree', 'includeArchived', 'rollback']);
const SPACE_FILE_KEYS = new Set(['file', 'attachment', 'filePath']);

function spaceValue(key, text) {
  if (SPACE_NUMBER_KEYS.has(key) && /^-?\d+$/.test(text)) return Number(text);
  if (SPACE_BOOLEAN_KEYS.has(key) && (text === 'true' || text === 'false')) return text === 'true';
  return text;
}

function parseSpaceRequest(args) {
  const words = [];
  const fields = {};
  const switches = new Set();
  const files = [];
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (!arg.startsWith('--') || arg.length <= 2) {
      words.push(arg);
      continue;
    }
    const eq = arg.indexOf('=');
    const key = eq > 2 ? arg.slice(2, eq) : arg.slice(2);
    let value = eq > 2 ? arg.slice(eq + 1) : null;
    if (value === null && i + 1 < args.length && !args[i + 1].startsWith('--')) value = args[++i];
    if (key === 'json' && value !== null && value.trim().startsWith('{')) {
      let object;
      try {
        object = JSON.parse(value);
      } catch (e) {
        throw new Error('--json is not valid JSON: ' + e.message);
      }
      if (object === null || typeof object !== 'object' || Array.isArray(object)) throw new Error('--json must be a JSON object');
      Object.assign(fields, object);
      continue;
    }
    if (value === null) {
      switches.add(key);
      if (SPACE_BOOLEAN_KEYS.has(key)) fields[key] = true;
      continue;
    }
    if (key === 'json') words.push(value);  // `--json` as a switch followed by a word
    else if (key === 'space') fields.spaceSlug = value;
    else if (SPACE_FILE_KEYS.has(key)) files.push(value);
    else if (key === 'body-file') fields.body = fs.readFileSync(value, 'utf8');
    else fields[key] = spaceValue(key, value);
    if (key === 'json') switches.add('json');
  }
  if (files.length) fields.filePaths = (Array.isArray(fields.filePaths) ? fields.filePaths : []).concat(files);
  return { words, fields, switches };
}

async function spaceMain(args, address) {
  const request = parseSpaceRequest(args);
  const words = request.words;
  const fields = request.fields;
  if (words.length === 0) throw new Error("'space' needs a command word, e.g. brantovo space list --json");
  const typed = ['space'].concat(words);
  if (words[0] === 'issue' && words[1] === 'view') {
    if (words.length > 2 && fields.issueId === undefined) fields.issueId = words[2];
    words.splice(1, words.length - 1, 'get');
  }
  if (fields.workspacePath === undefined) fields.workspacePath = process.cwd();
  const route = '/api/space/' + words.join('-');
  const answer = await call('POST', route, fields, address);
  let parsed = null;
  try {
    parsed = JSON.parse(answer.text);
  } catch (_) {
    parsed = null;
  }
  if (parsed && parsed.ok === true && route === '/api/space/issue-get' && request.switches.has('comments')) {
    const page = await call('POST', '/api/space/issue-comments', {
      spaceSlug: fields.spaceSlug, issueId: fields.issueId, workspacePath: fields.workspacePath,
      workspaceId: fields.workspaceId, agentId: fields.agentId, sessionOrigin: fields.sessionOrigin,
    }, address);
    let comments = null;
    try {
      comments = JSON.parse(page.text);
    } catch (_) {
      comments = null;
    }
    if (comments && comments.ok === true) parsed.data = { issue: parsed.data, comments: comments.data };
    else parsed = comments || { ok: false, error: page.text };
  }
  return { answer, parsed, typed };
}
// ---- end of space ----

async function main(args) {
  const word = args[0];
  if (word === undefined) {
    process.stderr.write(usage());
    return 1;
  }
  if (word === '--help' || word === '-h') {
    process.stdout.write(usage());
    return 0;
  }
  if (word === 'version' || word === '--version') {
    process.stdout.write(VERSION + '\n');
    return 0;
  }
  if (word === 'space') {
    const address = managementAddress();
    if (!address.port) {
      process.stderr.write('Error: the Pellomarix desktop program is not running (no management API address)\n');
      return 2;
    }
    let outcome;
    try {
      outcome = await spaceMain(args.slice(1), address);
    } catch (e) {
      process.stderr.write('Error: ' + e.message + '\n');
      return e.code === 'ECONNREFUSED' ? 2 : 1;
    }
    const { answer, parsed, typed } = outcome;
    if (isMissingRoute(answer)) return unknownCommand(typed);
    if (parsed !== null) process.stdout.write(JSON.stringify(parsed, null, 2) + '\n');
    else process.stdout.write(answer.text + (answer.text.endsWith('\n') ? '' : '\n'));
    return answer.status !== 200 || !parsed || parsed.ok === false ? 1 : 0;
  }
  let request;
  try {
    request = parseRequest(args);
  } catch (e) {
    process.stderr.write('Error: ' + e.message + '\n');
    return 1;
  }
  if (request.words.length < 2) {
    const group = GROUPS.find(([name]) => name === request.words[0]);
    if (!group) return unknownCommand(request.words);
    process.stderr.write("Error: '" + word + "' needs a command word, e.g. brantovo " + word + ' ' + group[2] + '\n');
    return 1;
  }
  const address = managementAddress();
  if (!address.port) {
    process.stderr.write('Error: the Pellomarix desktop program is not running (no management API address)\n');
    return 2;
  }
  const last = request.words[request.words.length - 1];
  const method = READING_WORDS.has(last) ? 'GET' : 'POST';
  let urlPath = '/api/' + request.words.map(encodeURIComponent).join('/');
  let body = null;
  if (method === 'GET') {
    const query = new URLSearchParams();
    for (const [key, value] of Object.entries(request.fields)) {
      query.append(key, typeof value === 'string' ? value : JSON.stringify(value));
    }
    const text = query.toString();
    if (text) urlPath += '?' + text;
  } else {
    body = request.fields;
  }
  let answer;
  try {
    answer = await call(method, urlPath, body, address);
  } catch (e) {
    process.stderr.write('Error: cannot reach the Pellomarix desktop program on port ' + address.port + ': ' +
                         e.message + '\n');
    return 2;
  }
  if (isMissingRoute(answer)) return unknownCommand(request.words);
  let parsed = null;
  try {
    parsed = JSON.parse(answer.text);
  } catch (_) {
    parsed = null;
  }
  if (parsed !== null) process.stdout.write(JSON.stringify(parsed, null, 2) + '\n');
  else process.stdout.write(answer.text + (answer.text.endsWith('\n') ? '' : '\n'));
  const failed = answer.status !== 200 || (parsed && typeof parsed === 'object' && parsed.ok === false);
  return failed ? 1 : 0;
}

main(process.argv.slice(2)).then((code) => {
  process.exitCode = code;
}, (e) => {
  process.stderr.write('Error: ' + (e && e.message ? e.message : String(e)) + '\n');
  process.exitCode = 1;
});
