// A console that invokes any command and shows every event the backend sends.
const bridge = window.__PM__;
const $ = (id) => document.getElementById(id);

function line(list, text, error) {
  const item = document.createElement('li');
  item.textContent = text;
  if (error) item.className = 'error';
  $(list).prepend(item);
}

$('invoke').addEventListener('submit', async (event) => {
  event.preventDefault();
  const cmd = $('cmd').value.trim();
  let args;
  try {
    args = JSON.parse($('args').value || '{}');
  } catch (e) {
    line('replies', `arguments are not JSON: ${e.message}`, true);
    return;
  }
  try {
    const result = await bridge.invoke(cmd, args);
    line('replies', `${cmd} → ${JSON.stringify(result)}`);
  } catch (e) {
    line('replies', `${cmd} ✗ ${JSON.stringify(e)}`, true);
  }
});

$('close').addEventListener('click', () => bridge.windowAction('close'));
$('quit').addEventListener('click', () => bridge.emit('tray:confirm-exit', null));

// The bridge hands every event to '*' listeners when it supports them; name the known ones too.
const known = ['*', 'log:core', 'window:close-requested', 'window:cmd-w', 'fb:native-focus',
  'session:metadata-changed'];
for (const name of known) {
  bridge.listen(name, (event) => line('events', `${event.event ?? name} ${JSON.stringify(event.payload)}`));
}

// Chat: one session sidecar owned by this tab, its event stream relayed as sse:<key>:<event>,
// and each turn posted through the session request proxy. The echo arrives as chunk events.
const chat = { tab: 'console-tab', session: null, key: null };
const chatEvents = ['chat:status', 'chat:message-chunk', 'chat:message-complete', 'chat:message-error',
  'chat:message-stopped'];

function owner(extra) {
  return { sessionIdHint: chat.session, sidecarOwnerType: 'tab', sidecarOwnerId: chat.tab, ...extra };
}

async function openChat() {
  chat.session = `console-${crypto.randomUUID()}`;
  chat.key = `console-${Date.now()}`;
  await bridge.invoke('cmd_ensure_session_sidecar', { sessionId: chat.session, workspacePath: $('workspace').value,
    ownerType: 'tab', ownerId: chat.tab });
  // The stream says chat:status when it opens; a turn posted before that would go unseen.
  let opened;
  const streamOpen = new Promise((resolve) => { opened = resolve; });
  for (const name of chatEvents) {
    bridge.listen(`sse:${chat.key}:${name}`, (event) => {
      const data = JSON.parse(event.payload.data);
      line('events', `sse:${chat.key}:${name} ${event.payload.data}`);
      if (name === 'chat:status') opened();
      if (name === 'chat:message-chunk') $('answer').textContent += `${data.text} `;
      if (name.startsWith('chat:message-') && name !== 'chat:message-chunk') $('answer').dataset.ended = name;
    });
  }
  await bridge.invoke('start_sse_proxy', owner({ connectionKey: chat.key }));
  await streamOpen;
}

// One send at a time: a second submit while the first is still opening the chat would open a
// second sidecar stream and send the message twice.
let sending = false;
$('chat').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (sending) {
    console.warn('chat: a send is already in progress; submit ignored');
    return;
  }
  sending = true;
  try {
    if (!chat.session) await openChat();
    $('answer').textContent = '';
    delete $('answer').dataset.ended;
    const body = JSON.stringify({ message: $('message').value });
    const reply = await bridge.invoke('session_sidecar_http_request',
      owner({ request: { path: '/chat/send', method: 'POST', body } }));
    line('replies', `/chat/send → ${reply.status}`);
  } catch (e) {
    line('replies', `chat ✗ ${JSON.stringify(e)}`, true);
  } finally {
    sending = false;
  }
});
