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
