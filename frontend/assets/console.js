// A console that invokes any command and shows every event the backend sends. When it loads it
// makes the resource syncs a front end makes at start, so that the command-line tool works from a
// terminal while the program runs.
// The command names come from the program's command table, written into commands.js by the build.
import commands from './commands.js';

const bridge = window.__PM__;
const $ = (id) => document.getElementById(id);

$('commands').append(...commands.map((name) => Object.assign(document.createElement('option'), { value: name })));

function line(list, text, error) {
  const item = document.createElement('li');
  item.textContent = text;
  if (error) item.className = 'error';
  $(list).prepend(item);
  return item;
}

async function invokeAndShow(cmd, args) {
  try {
    line('replies', `${cmd} → ${JSON.stringify(await bridge.invoke(cmd, args))}`);
  } catch (e) {
    line('replies', `${cmd} ✗ ${JSON.stringify(e)}`, true);
  }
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
  await invokeAndShow(cmd, args);
});

$('close').addEventListener('click', () => bridge.windowAction('close'));
$('quit').addEventListener('click', () => bridge.emit('tray:confirm-exit', null));

// The log's own events come several a second and bury the page's: they are listed, but shown only
// while "show log lines" is ticked.
bridge.listen('*', (event) => {
  const item = line('events', `${event.event} ${JSON.stringify(event.payload)}`);
  if (event.event.startsWith('log:')) item.classList.add('log');
});
$('show-log').addEventListener('change', () => $('events').classList.toggle('with-log', $('show-log').checked));

// The shell leaves a window's close to the front end: this one hides its window, which the tray's
// Open and the summon shortcut bring back.
bridge.listen('window:close-requested', () => invokeAndShow('plugin:window|hide', {}));

for (const cmd of ['cmd_sync_cli', 'cmd_sync_system_skills', 'cmd_sync_admin_agent']) invokeAndShow(cmd, {});

// Chat: one session sidecar owned by this tab, its event stream relayed as sse:<key>:<event>,
// and each turn posted through the session request proxy. The echo arrives as chunk events. Each
// load is a tab of its own; what it holds goes when the page does (the program lets a closed or
// reloaded page's owners go).
const chat = { tab: `console-tab-${crypto.randomUUID()}`, session: null, key: null };
const chatEvents = ['chat:status', 'chat:message-chunk', 'chat:message-complete', 'chat:message-error',
  'chat:message-stopped'];

function owner(extra) {
  return { sessionIdHint: chat.session, sidecarOwnerType: 'tab', sidecarOwnerId: chat.tab, ...extra };
}

async function openChat(workspacePath) {
  chat.session = `console-${crypto.randomUUID()}`;
  chat.key = `console-${Date.now()}`;
  await bridge.invoke('cmd_ensure_session_sidecar', { sessionId: chat.session, workspacePath,
    ownerType: 'tab', ownerId: chat.tab });
  // The stream says chat:status when it opens; a turn posted before that would go unseen.
  let opened;
  const streamOpen = new Promise((resolve) => { opened = resolve; });
  for (const name of chatEvents) {
    bridge.listen(`sse:${chat.key}:${name}`, (event) => {
      const data = JSON.parse(event.payload.data);
      if (name === 'chat:status') opened();
      if (name === 'chat:message-chunk') $('answer').textContent += `${data.text} `;
      if (name.startsWith('chat:message-') && name !== 'chat:message-chunk') $('answer').dataset.ended = name;
    });
  }
  await bridge.invoke('start_sse_proxy', owner({ connectionKey: chat.key }));
  await streamOpen;
}

// One send at a time: a second send while the first is still opening the chat would open a second
// sidecar stream and send its message twice. While a send is on its way the Send button says so
// and is disabled, which also keeps Enter (held down, it repeats) from submitting the form. What
// is sent is what the boxes held when Send was pressed: the first send waits for the chat to open,
// and the message box may be edited meanwhile.
const sendButton = $('chat').querySelector('button[type=submit]');
$('chat').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (sendButton.disabled) return;
  sendButton.disabled = true;
  sendButton.textContent = 'Sending…';
  const message = $('message').value;
  const workspacePath = $('workspace').value;
  try {
    if (!chat.session) await openChat(workspacePath);
    $('answer').textContent = '';
    delete $('answer').dataset.ended;
    const body = JSON.stringify({ message });
    const reply = await bridge.invoke('session_sidecar_http_request',
      owner({ request: { path: '/chat/send', method: 'POST', body } }));
    line('replies', `/chat/send → ${reply.status}`);
  } catch (e) {
    line('replies', `chat ✗ ${JSON.stringify(e)}`, true);
  } finally {
    sendButton.disabled = false;
    sendButton.textContent = 'Send';
  }
});
