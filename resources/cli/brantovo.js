#!/usr/bin/env node
// brantovo: the command-line tool of Pellomarix. Each command calls the desktop program's
// management API: `brantovo <group> <words…> [--key text]… [--json '<object>']` is a request to
// /api/<group>/<words joined by "/">, a GET for the reading words (list, get, status, runs,
// read-doc, channels, runtime-status) with the keys as its query, otherwise a POST with the
// keys as its JSON body, a key the command table calls a number or a boolean as one when its text
// is one. Words the program has no route for are an unknown command; a command of the table is
// checked before it is sent: words after it are extra arguments, a required field left out is
// named by its flag. `--help` or `-h` anywhere prints help instead: of the tool, of a group (its
// commands) or of a command (its fields), from the command table below.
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
// Every command: its words, what it does, the fields it needs, then those it may take, each
// field as the request names it. A field is text unless its name says otherwise after a colon:
// number, boolean, list (a JSON array), object, json (any JSON value) or the words it may be,
// joined by "|". `<name>` in the words is a value given in that place (or as --name).
const TASK_SCHEDULE = ['runMode:single-session|new-session', 'endConditions:object', 'intervalMinutes:number',
  'cronExpression', 'cronTimezone', 'startAt', 'recurringWindow:object', 'dispatchAt:number'];
const EXECUTION_MODE = 'executionMode:once|scheduled|recurring|loop';
const EXECUTOR = 'executor:user|agent';
const SPACE_ACTION = ['resultComment', 'operationKey', 'operationKeySubject', 'rollback:boolean',
  'expectedNotificationVersion:number', 'filePaths:list'];
const COMMAND_TABLE = [
  ['task list', 'the tasks; --status takes one status or several joined by commas', [],
    ['workspaceId', 'status', 'tag', 'includeDeleted:boolean']],
  ['task get', 'one task with its documents', ['id'], []],
  ['task create-direct', 'creates a task from its task.md text',
    ['name', EXECUTOR, 'workspaceId', 'workspacePath', 'taskMdContent', EXECUTION_MODE],
    ['description', ...TASK_SCHEDULE, 'model', 'providerId', 'permissionMode', 'preselectedSessionId', 'runtime',
      'runtimeConfig:json', 'mcpEnabledServers:list', 'managedKind', 'sourceThoughtId', 'tags:list',
      'notification:object']],
  ['task create-from-alignment', 'creates a task from an alignment session',
    ['name', EXECUTOR, 'alignmentSessionId', EXECUTION_MODE],
    ['description', 'workspaceId', 'workspacePath', 'runMode:single-session|new-session', 'endConditions:object',
      'model', 'providerId', 'permissionMode', 'runtime', 'runtimeConfig:json', 'mcpEnabledServers:list',
      'sourceThoughtId', 'tags:list', 'notification:object']],
  ['task create-attached', 'creates a task attached to the current session and a Space Issue',
    ['name', 'workspaceId', 'workspacePath', 'taskMdContent', 'currentSessionId', 'source:space-issue',
      'sourceIssueId'],
    [EXECUTOR, 'description', 'sourceSpaceId', 'sourceClaimId', 'sourceDeliveryId', 'tags:list',
      'notification:object']],
  ['task update', 'changes a task\'s settings', ['id'],
    ['name', EXECUTOR, 'description', EXECUTION_MODE, ...TASK_SCHEDULE, 'model', 'providerId',
      'clearProviderOverride:boolean', 'permissionMode', 'preselectedSessionId', 'runtime', 'runtimeConfig:json',
      'clearRuntimeOverride:boolean', 'mcpEnabledServers:list', 'clearMcpOverride:boolean', 'tags:list',
      'notification:object', 'notificationPatch:object', 'prompt']],
  ['task update-status', 'moves a task to another status',
    ['id', 'status:todo|running|verifying|done|blocked|stopped|archived|deleted', 'actor:system|user|agent'],
    ['message', 'source:cli|ui|watchdog|crash|scheduler|endCondition|rerun|migration']],
  ['task turn authorize', 'lets a session run a queued turn of a task', ['taskId', 'queueId', 'sessionId'], []],
  ['task append-session', 'records a session as one of a task\'s', ['id', 'sessionId'], []],
  ['task archive', 'archives a task', ['id'], ['message']],
  ['task delete', 'deletes a task', ['id'], []],
  ['task run', 'runs a task that is to do', ['id'], []],
  ['task rerun', 'runs a task again', ['id'], []],
  ['task read-doc', 'one of a task\'s documents', ['id', 'doc:task|verify|progress|alignment'], []],
  ['task write-doc', 'replaces a task\'s task or verify document', ['id', 'doc:task|verify', 'content'], []],

  ['cron create', 'creates a scheduled task and starts it', ['message', 'workspacePath'],
    ['name', 'schedule:object', 'intervalMinutes:number', 'sessionTarget', 'sourceBotId', 'delivery:object', 'model',
      'permissionMode', 'providerId', 'providerIntent:followAgent|subscription|explicit', 'providerEnv:object',
      'runtime', 'runtimeConfig:json']],
  ['cron list', 'the scheduled tasks, of one bot or workspace', [], ['sourceBotId', 'workspacePath']],
  ['cron status', 'how many scheduled tasks run, of one bot or workspace', [], ['botId', 'workspacePath']],
  ['cron runs', 'the latest runs of a scheduled task', ['taskId'], ['limit:number']],
  ['cron update', 'changes a scheduled task', ['taskId', 'patch:json'], []],
  ['cron run', 'starts a stopped scheduled task', ['taskId'], []],
  ['cron trigger', 'runs a scheduled task once now', ['taskId'], []],
  ['cron stop', 'stops a scheduled task', ['taskId'], []],
  ['cron delete', 'deletes a scheduled task', ['taskId'], []],

  ['goal get', 'the goal of a session', ['sessionId'], ['workspacePath']],
  ['goal create', 'gives a session a goal and starts working on it', ['sessionId', 'workspacePath', 'objective'],
    ['endConditions:object']],
  ['goal update', 'ends a goal', ['sessionId', 'goalId', 'status:complete|blocked'],
    ['workspacePath', 'reason', 'queueId']],
  ['goal objective', 'changes a goal\'s objective',
    ['sessionId', 'goalId', 'objective', 'expectedRevision:number'], ['workspacePath']],
  ['goal turn claim', 'claims a goal\'s turn before it runs',
    ['sessionId', 'goalId', 'queueId', 'kind:user_query|continuation', 'expectedControlRevision:number'],
    ['workspacePath']],
  ['goal turn finalize', 'reports how a goal\'s turn ended', ['sessionId', 'goalId', 'queueId', 'success:boolean'],
    ['workspacePath', 'error', 'outputText', 'durationMs:number', 'consumedTokens:number',
      'channelDeliveryExpected:boolean']],
  ['goal turn abort', 'gives a claimed turn back', ['sessionId', 'goalId', 'queueId'], ['workspacePath']],
  ['goal turn pause', 'pauses a goal after its turn', ['sessionId', 'goalId', 'queueId'], ['workspacePath']],

  ['thought list', 'the thoughts', [], ['tag', 'query', 'limit:number', 'archived:active|archived|all']],
  ['thought create', 'writes a thought; #words in it are its tags', ['content'], ['images:list']],

  ['im channels', 'the running IM channels', [], []],
  ['im wake', 'wakes a channel\'s heartbeat now', ['botId'], ['text']],
  ['im send-media', 'sends a local file into a chat', ['botId', 'chatId', 'platform', 'filePath'], ['caption']],
  ['im mirror', 'copies a desktop turn into the chat its session is bound to', ['sessionId', 'role'],
    ['text', 'images:list']],

  ['agent runtime-status', 'every running agent and its channels\' health', [], []],
  ['agent reload-config', 'makes a running agent follow its saved settings', ['agentId', 'patch:object'], []],
  ['agent stop-channel', 'stops one running channel of an agent', ['agentId', 'channelId'], []],
  ['agent stop-channels', 'stops all running channels of an agent', ['agentId'], []],

  ['session watch', 'tells a session when another one ends its turn',
    ['watchId', 'watcherSessionId', 'targetSessionId'], ['watcherResumeWorkspacePath', 'targetLabel']],

  ['space list', 'the Spaces of the signed-in account', [], []],
  ['space whoami', 'who acts in a Space from here', ['spaceSlug'], []],
  ['space assignee list', 'whom Issues of a Space can be assigned to', ['spaceSlug'], []],
  ['space goal list', 'the Goals of a Space', ['spaceSlug'], ['includeArchived:boolean']],
  ['space issue list', 'the Issues of a Space', ['spaceSlug'],
    ['goalId', 'state', 'includeSubtree:boolean', 'humanOnly:boolean', 'query', 'cursor', 'limit:number']],
  ['space issue view <issueId>', 'one Issue; --comments adds its first comments', ['issueId', 'spaceSlug'],
    ['commentsCursor', 'commentsLimit:number']],
  ['space issue create', 'creates an Issue', ['spaceSlug', 'title', 'body'],
    ['goalId', 'assigneeId', 'humanOnly:boolean', 'filePaths:list']],
  ['space issue update', 'changes an Issue', ['issueId', 'spaceSlug'],
    ['title', 'body', 'goalUpdate:object', 'humanOnly:boolean']],
  ['space issue comment', 'comments on an Issue', ['issueId', 'body', 'spaceSlug'], ['filePaths:list']],
  ['space issue comments', 'the comments of an Issue', ['issueId', 'spaceSlug'], ['cursor', 'limit:number']],
  ['space issue comment get', 'one comment of an Issue', ['issueId', 'commentId', 'spaceSlug'], []],
  ['space issue status', 'moves an Issue to another state', ['issueId', 'spaceSlug', 'state'], []],
  ['space issue claim', 'makes this agent responsible for an Issue', ['issueId', 'spaceSlug'], ['deliveryId']],
  ['space issue complete', 'completes a claimed Issue', ['issueId', 'spaceSlug'], SPACE_ACTION],
  ['space issue close', 'closes an Issue', ['issueId', 'spaceSlug'], SPACE_ACTION],
  ['space issue cancel-claim', 'gives up the claim on an Issue', ['issueId', 'spaceSlug'], SPACE_ACTION],
  ['space claim-local-task', 'tells the Space which local task and session took over a claim',
    ['claimId', 'localTaskId', 'localSessionId', 'spaceSlug'], []],
  ['space attachment add', 'attaches files to an Issue', ['spaceSlug', 'issueId', 'filePaths:list'], []],
  ['space attachment inspect', 'checks files as an attachment would take them', ['spaceSlug', 'issueId', 'filePaths:list'], []],
  ['space attachment download', 'downloads an attachment into the workspace', ['attachmentId', 'spaceSlug'],
    ['issueId', 'output']],

  ['plugin list', 'the installed IM plugins', [], []],
  ['plugin install', 'installs an IM plugin from npm', ['npmSpec'], []],
  ['plugin uninstall', 'removes an IM plugin', ['pluginId'], []],

  ['mcp remove-references', 'takes an MCP server out of every task', ['serverId'], []],

  ['runtime sdk-child admit', 'asks to start one of the runtime\'s child processes',
    ['sidecarId', 'executableIdentity'], []],
  ['runtime sdk-child settle', 'reports how an admitted child started',
    ['sidecarId', 'executableIdentity', 'admissionEpoch:number', 'outcome:ready|released|spawn_denied'],
    ['errorCode']],

  ['version', 'prints the version', [], []],
].map(([words, what, required, optional]) => {
  const all = words.split(' ');
  return { words: all.filter((w) => !w.startsWith('<')), value: all.find((w) => w.startsWith('<')),
           what, required: required.map(field), optional: optional.map(field) };
});

function field(spec) {
  const colon = spec.indexOf(':');
  return colon < 0 ? { name: spec, type: 'text' } : { name: spec.slice(0, colon), type: spec.slice(colon + 1) };
}

const TOP_LEVEL = GROUPS.concat([['version', 'print the version']]);

const READING_WORDS = new Set(['list', 'get', 'status', 'runs', 'read-doc', 'channels', 'runtime-status']);

// The management API request of a command's words: a Space command always POSTs to
// /api/space/<words joined by "-"> (`issue view` reads /api/space/issue-get), any other a GET for
// a reading word, else a POST, to /api/<words joined by "/">.
function routeOf(words) {
  if (words[0] === 'space') {
    const rest = words[1] === 'issue' && words[2] === 'view' ? ['issue', 'get'] : words.slice(1);
    return { method: 'POST', path: '/api/space/' + rest.join('-') };
  }
  return { method: READING_WORDS.has(words[words.length - 1]) ? 'GET' : 'POST',
           path: '/api/' + words.map(encodeURIComponent).join('/') };
}

function usage() {
  const width = Math.max(...TOP_LEVEL.map(([word]) => word.length));
  const lines = ['Usage: brantovo <command> [options]',
                 '       brantovo <group> <words...> [--key value]... [--json \'<object>\']', '', 'Commands:'];
  for (const [word, what] of TOP_LEVEL) lines.push('  ' + word.padEnd(width) + '  ' + what);
  lines.push('', 'Options:', '  -h, --help          show this help; after a group its commands, after a command its fields',
             '  --<key> <value>     a field of the request: a number or true|false where the command\'s field',
             '                      is one and the value parses so, otherwise text',
             '  --json <object>     fields of the request as a JSON object (typed values)');
  return lines.join('\n') + '\n';
}

const startsWith = (words, prefix) => prefix.every((w, i) => words[i] === w);

// The flag a Space command's field is given with, where the tool names it otherwise.
function flagOf(command, f) {
  if (command.words[0] === 'space' && f.name === 'spaceSlug') return '--space <slug>';
  if (command.words[0] === 'space' && f.name === 'filePaths') return '--file <path>';
  const shown = { text: '<text>', number: '<number>', boolean: 'true|false', list: '<list>', object: '<object>',
                  json: '<json>' }[f.type] || f.type;
  return '--' + f.name + ' ' + shown;
}

function commandHelp(command) {
  const words = command.words.join(' ');
  const local = command.words[0] === 'version';
  const lines = ['Usage: brantovo ' + words + (command.value ? ' ' + command.value : '') +
                   (local ? '' : ' [--key value]... [--json \'<object>\']'),
                 '', command.what.charAt(0).toUpperCase() + command.what.slice(1) + '.'];
  const list = (title, fields) => {
    if (!fields.length) return;
    lines.push('', title);
    for (const f of fields) {
      let text = '  ' + flagOf(command, f);
      if (command.value && '<' + f.name + '>' === command.value) text += '  (or in place of ' + command.value + ')';
      if (command.words[0] === 'space' && f.name === 'filePaths') text += '  (once for each file)';
      lines.push(text);
    }
  };
  list('Required:', command.required);
  list('Optional:', command.optional);
  if (local) return lines.join('\n') + '\n';
  lines.push('');
  if (command.words[0] === 'space') {
    lines.push('The workspace is the current folder unless --workspacePath names one; --workspaceId, --agentId,',
               '--sessionId and --sessionOrigin <object> name the calling agent. --body-file <path> reads --body',
               'from a file. Numbers and true|false go as --key value, lists and objects in --json.');
  } else if (routeOf(command.words).method === 'GET') {
    lines.push('The fields go as --key value (or in --json).');
  } else {
    lines.push('A --key value field goes as a number or true|false where its field is one and the value parses',
               'so, otherwise as text; lists and objects go in --json \'{"key": ...}\'.');
  }
  const more = COMMAND_TABLE.filter((c) => c !== command && startsWith(c.words, command.words));
  if (more.length) lines.push('', 'Also: ' + more.map((c) => 'brantovo ' + c.words.join(' ')).join(', '));
  return lines.join('\n') + '\n';
}

function groupHelp(prefix) {
  const commands = COMMAND_TABLE.filter((c) => startsWith(c.words, prefix));
  const names = commands.map((c) => c.words.slice(prefix.length).concat(c.value ? [c.value] : []).join(' '));
  const width = Math.max(...names.map((n) => n.length));
  const lines = ['Usage: brantovo ' + prefix.join(' ') + ' <command> [--key value]... [--json \'<object>\']', '', 'Commands:'];
  commands.forEach((c, i) => lines.push('  ' + names[i].padEnd(width) + '  ' + c.what));
  lines.push('', 'brantovo ' + prefix.join(' ') + ' <command> --help lists the fields of a command.');
  return lines.join('\n') + '\n';
}

// The command of the table that the longest run of `words` names, and the words after it.
function commandOf(words) {
  for (let n = words.length; n > 0; n--) {
    const command = COMMAND_TABLE.find((c) => c.words.length === n && startsWith(words, c.words));
    if (command) return { command, rest: words.slice(n) };
  }
  return null;
}

function extraArguments(command, extra) {
  return 'extra argument' + (extra.length > 1 ? 's' : '') + " '" + extra.join("', '") + "' after brantovo " +
         command.words.join(' ') + (command.value ? ' ' + command.value : '');
}

// `--help` or `-h` anywhere: the help of the words before the options, the longest run of them
// that names a command or a group. Words beyond a group that name nothing are an unknown command,
// words beyond a command (and its value) extra arguments.
function help(args) {
  const words = [];
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '--help' || arg === '-h') continue;
    if (arg.startsWith('-')) {
      const next = args[i + 1];
      if (!arg.includes('=') && next !== undefined && !next.startsWith('-')) i++;
      continue;
    }
    words.push(arg);
  }
  let known = 0;
  while (known < words.length && COMMAND_TABLE.some((c) => startsWith(c.words, words.slice(0, known + 1)))) known++;
  const prefix = words.slice(0, known);
  const command = COMMAND_TABLE.find((c) => c.words.length === known && startsWith(c.words, prefix));
  const rest = words.length - known;
  const text = known === 0 ? usage() : command ? commandHelp(command) : groupHelp(prefix);
  const allowed = command && command.value ? 1 : 0;
  if (rest > allowed) {
    process.stderr.write('Error: ' + (command ? extraArguments(command, words.slice(known + allowed))
                                              : "unknown command '" + words.join(' ') + "'") + '\n');
    process.stdout.write(text);
    return 1;
  }
  process.stdout.write(text);
  return 0;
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

// A mistake in a command's words or fields, found before anything is sent: its message, then
// the command's help.
class UsageError extends Error {
  constructor(message, command) {
    super(message);
    this.command = command;
  }
}

// The value of a --key text for a field of `type`: a number or a boolean where the text is one (an
// integer too large to be exact stays text, for the program to refuse), otherwise the text.
const NUMBER_TEXT = /^-?\d+(\.\d+)?([eE][+-]?\d+)?$/;

function typedValue(type, text) {
  if (type === 'number' && NUMBER_TEXT.test(text)) {
    const value = Number(text);
    if (Number.isFinite(value) && (!Number.isInteger(value) || Number.isSafeInteger(value))) return value;
  }
  if (type === 'boolean' && (text === 'true' || text === 'false')) return text === 'true';
  return text;
}

// Readies a command of the table to be sent: a word after it is its value, if it takes one; any
// other is an extra argument. In a body the --key texts (`texts`: the keys whose value is a flag's)
// of its number and boolean fields go as numbers and booleans; a query is all text anyway. Then
// every required field must be there.
function prepare(command, rest, fields, texts, body) {
  let extra = rest;
  if (command.value && extra.length) {
    const name = command.value.slice(1, -1);
    if (fields[name] === undefined) fields[name] = extra[0];
    extra = extra.slice(1);
  }
  if (extra.length) throw new UsageError(extraArguments(command, extra), command);
  const all = command.required.concat(command.optional);
  for (const f of all) {
    if (!texts.has(f.name)) continue;
    const typed = typedValue(f.type, fields[f.name]);
    // A text that is no number at all is the caller's mistake; an exact integer too large stays
    // text, for the program to refuse with its limits.
    if (f.type === 'number' && typeof typed !== 'number' && !NUMBER_TEXT.test(fields[f.name]))
      throw new UsageError('--' + f.name + ' needs a number', command);
    if (f.type === 'boolean' && typeof typed !== 'boolean') throw new UsageError('--' + f.name + ' needs true or false', command);
    if (body) fields[f.name] = typed;
  }
  const missing = command.required.filter((f) => fields[f.name] === undefined);
  if (missing.length) {
    throw new UsageError('brantovo ' + command.words.join(' ') + ' needs ' +
                         missing.map((f) => flagOf(command, f)).join(', '), command);
  }
}

function usageFailed(e) {
  process.stderr.write('Error: ' + e.message + '\n\n' + commandHelp(e.command));
  return 1;
}

function parseRequest(args) {
  const words = [];
  const fields = {};
  const texts = new Set();
  const seen = new Set();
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
      for (const key of Object.keys(value)) texts.delete(key);
    } else if (arg.startsWith('--') && arg.length > 2) {
      const eq = arg.indexOf('=');
      const key = eq > 2 ? arg.slice(2, eq) : arg.slice(2);
      if (seen.has(key)) throw givenTwice(key);
      seen.add(key);
      if (eq > 2) {
        fields[key] = arg.slice(eq + 1);
      } else {
        if (i + 1 >= args.length) throw new Error(arg + ' needs a value');
        fields[key] = args[++i];
      }
      texts.add(key);
    } else {
      words.push(arg);
    }
  }
  return { words, fields, texts };
}

// The program's answer to a request it has no route for: 404 (or 405 for a route of another
// method) with an empty body.
function unknownCommand(words) {
  process.stderr.write("Error: unknown command '" + words.join(' ') + "'; the commands are " +
                       GROUPS.map(([name]) => name).join(', ') + " and version; see pellomarix --help\n");
  return 1;
}

// Why the program cannot be reached, and how to start it.
const NOT_RUNNING = 'Error: the Pellomarix desktop program is not running (no management API address); ' +
                    'start it with `make run` or build/bin/pellomarix\n';

// Flags that name one file each and so may be given again.
const REPEATABLE_FLAGS = new Set(['file', 'attachment', 'filePath']);

function givenTwice(key) {
  return new Error('--' + key + ' is given twice');
}

// The text of --body-file's file, or an error that names the flag, the file and why.
function readBodyFile(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (e) {
    const why = { ENOENT: 'no such file', EISDIR: 'it is a folder', EACCES: 'permission denied' }[e.code] || e.message;
    throw new Error('cannot read --body-file ' + file + ': ' + why);
  }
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

function parseSpaceRequest(args) {
  const words = [];
  const fields = {};
  const texts = new Set();
  const switches = new Set();
  const files = [];
  const seen = new Set();
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (!arg.startsWith('--') || arg.length <= 2) {
      words.push(arg);
      continue;
    }
    const eq = arg.indexOf('=');
    const key = eq > 2 ? arg.slice(2, eq) : arg.slice(2);
    if (seen.has(key) && !REPEATABLE_FLAGS.has(key)) throw givenTwice(key);
    seen.add(key);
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
      for (const k of Object.keys(object)) texts.delete(k);
      continue;
    }
    if (value === null) {
      switches.add(key);
      continue;
    }
    if (key === 'json') words.push(value);  // `--json` as a switch followed by a word
    else if (key === 'space') fields.spaceSlug = value;
    else if (REPEATABLE_FLAGS.has(key)) files.push(value);
    else if (key === 'body-file') fields.body = readBodyFile(value);
    else {
      fields[key] = value;
      texts.add(key);
    }
    if (key === 'json') switches.add('json');
  }
  if (files.length) fields.filePaths = (Array.isArray(fields.filePaths) ? fields.filePaths : []).concat(files);
  return { words, fields, texts, switches };
}

// The request of a Space command, checked: a bare flag of one of the command's boolean fields
// (`--humanOnly`) is true.
function spaceRequest(args) {
  const request = parseSpaceRequest(args);
  const words = request.words;
  const fields = request.fields;
  if (words.length === 0) throw new Error("'space' needs a command word, e.g. brantovo space list --json");
  const typed = ['space'].concat(words);
  if (fields.workspacePath === undefined) fields.workspacePath = process.cwd();
  const found = commandOf(typed);
  if (!found) return { route: routeOf(typed).path, fields, switches: request.switches, typed };
  for (const f of found.command.required.concat(found.command.optional))
    if (f.type === 'boolean' && request.switches.has(f.name) && fields[f.name] === undefined) fields[f.name] = true;
  prepare(found.command, found.rest, fields, request.texts, true);
  return { route: routeOf(found.command.words).path, fields, switches: request.switches, typed };
}

async function spaceMain(request, address) {
  const { route, fields } = request;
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
  return { answer, parsed };
}
// ---- end of space ----

async function main(args) {
  const word = args[0];
  if (word === undefined) {
    process.stderr.write(usage());
    return 1;
  }
  if (args.includes('--help') || args.includes('-h')) return help(args);
  if (word === 'version' || word === '--version') {
    process.stdout.write(VERSION + '\n');
    return 0;
  }
  if (word === 'space') {
    let request;
    try {
      request = spaceRequest(args.slice(1));
    } catch (e) {
      if (e instanceof UsageError) return usageFailed(e);
      process.stderr.write('Error: ' + e.message + '\n');
      return 1;
    }
    const address = managementAddress();
    if (!address.port) {
      process.stderr.write(NOT_RUNNING);
      return 2;
    }
    let outcome;
    try {
      outcome = await spaceMain(request, address);
    } catch (e) {
      process.stderr.write('Error: ' + e.message + '\n');
      return e.code === 'ECONNREFUSED' ? 2 : 1;
    }
    const { answer, parsed } = outcome;
    if (isMissingRoute(answer)) return unknownCommand(request.typed);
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
  const found = commandOf(request.words);
  const route = routeOf(found ? found.command.words : request.words);
  if (found) {
    try {
      prepare(found.command, found.rest, request.fields, request.texts, route.method !== 'GET');
    } catch (e) {
      return usageFailed(e);
    }
  }
  const address = managementAddress();
  if (!address.port) {
    process.stderr.write(NOT_RUNNING);
    return 2;
  }
  const method = route.method;
  let urlPath = route.path;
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

if (require.main === module) {
  main(process.argv.slice(2)).then((code) => {
    process.exitCode = code;
  }, (e) => {
    process.stderr.write('Error: ' + (e && e.message ? e.message : String(e)) + '\n');
    process.exitCode = 1;
  });
} else {
  // Required rather than run: the command table and its routes, for checking them against the program's.
  module.exports = { commands: COMMAND_TABLE.map((c) => ({ ...c, ...(c.words[0] === 'version' ? {} : routeOf(c.words)) })) };
}
