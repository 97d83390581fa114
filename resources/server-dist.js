'use strict';
// The launcher looks for server-dist.js in the Resources folder; the runtime itself lives in agent-runtime/.
require('./agent-runtime/server-dist.js');
