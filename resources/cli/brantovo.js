#!/usr/bin/env node
// brantovo: the command-line tool of Pellomarix. This build knows only its help and version;
// the other command words arrive with the features behind them.
'use strict';

const VERSION = '0.4.4';

const COMMANDS = [
  ['task', 'tasks of the desktop program'],
  ['cron', 'scheduled tasks'],
  ['goal', 'session goals'],
  ['thought', 'thoughts'],
  ['im', 'IM channels'],
  ['agent', 'agents'],
  ['session', 'sessions'],
  ['space', 'Dazo Zerer spaces'],
  ['skill', 'skills'],
  ['plugin', 'IM plugins'],
  ['mcp', 'MCP servers'],
  ['model', 'models'],
  ['tool', 'tools'],
  ['vision', 'image understanding'],
  ['widget', 'widgets'],
  ['runtime', 'agent runtimes'],
  ['config', 'settings'],
  ['status', 'the desktop program\'s status'],
  ['reload', 'reload settings'],
  ['diagnose', 'diagnostics'],
  ['version', 'print the version'],
];

function usage() {
  const width = Math.max(...COMMANDS.map(([word]) => word.length));
  const lines = ['Usage: brantovo <command> [options]', '', 'Commands:'];
  for (const [word, what] of COMMANDS) lines.push('  ' + word.padEnd(width) + '  ' + what);
  lines.push('', 'Options:', '  -h, --help  show this help');
  return lines.join('\n') + '\n';
}

function main(args) {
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
  process.stderr.write("Error: '" + word + "' is not available in this build\n");
  return 2;
}

process.exitCode = main(process.argv.slice(2));
