// The OpenClaw SDK surface that plugins import as "openclaw", as far as this program's bridge
// offers it: plugins register their channel through the runtime the bridge passes in.
'use strict';

const SDK_VERSION = '2026.6.29';

function definePluginEntry(entry) {
  return entry;
}

function emptyPluginConfigSchema() {
  return { type: 'object', additionalProperties: true, properties: {} };
}

module.exports = { SDK_VERSION, definePluginEntry, emptyPluginConfigSchema };
