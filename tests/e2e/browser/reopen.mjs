// The main window closed, then opened again by the tray's Settings and by the companion's hand-off
// to a session: node reopen.mjs <page address> <workspace folder>. The floating ball is on, and a
// page of its companion window plays the companion and the desktop. Each time the main window is
// back, a new page of it listens for the event a second after it has loaded; prints what those
// listeners heard.
import { withPage } from './page.mjs';

const [address, workspace] = process.argv.slice(2);
const origin = new URL(address).origin;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A page of `window` once the program serves one (it answers 404 while the window is missing).
async function openWindowPage(context, label) {
  for (let i = 0; i < 200; i++) {
    const page = await context.newPage();
    page.on('console', (m) => console.error(`[${label}] ${m.text()}`));
    const response = await page.goto(`${origin}/?window=${label}`);
    if (response && response.ok()) {
      await page.waitForFunction(() => window.__PM__ !== undefined);
      return page;
    }
    await page.close();
    await sleep(100);
  }
  throw new Error(`the ${label} window did not come`);
}

// Waits, from `page`, until the program serves no page of `label`: the window is gone.
const windowGone = (page, label) => page.evaluate(async (name) => {
  for (let i = 0; i < 200; i++) {
    if ((await fetch(`/?window=${name}`)).status === 404) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the ${name} window stayed`);
}, label);

// What a listener of `event` that a page registers a second after its load hears in the next two.
const lateListener = (page, event) => page.evaluate(async (name) => {
  const heard = [];
  await new Promise((r) => setTimeout(r, 1000));
  await window.__PM__.listen(name, (e) => heard.push(e.payload));
  await new Promise((r) => setTimeout(r, 2000));
  return heard;
}, event);

await withPage(address, 'reopen', async (main) => {
  const context = main.context();
  const companion = await openWindowPage(context, 'fb-companion');
  // The desktop the person uses, over a socket of the companion's window.
  await companion.evaluate(() => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/__pm/ipc?window=fb-companion`);
    ws.onopen = () => { window.desktop = (message) => ws.send(JSON.stringify(message)); resolve(); };
    ws.onerror = () => reject(new Error('the desktop socket did not open'));
  }));

  // The window goes with the page's socket: the call has no answer to wait for.
  await main.evaluate(() => { window.__PM__.invoke('plugin:window|close', {}).catch(() => null); });
  await windowGone(companion, 'main');
  await main.close();
  await companion.evaluate(() => window.desktop({ tray: 'settings' }));
  const reopened = await openWindowPage(context, 'main');
  const settings = await lateListener(reopened, 'tray:open-settings');

  await companion.evaluate(() => window.__PM__.invoke('cmd_fb_show_companion', { mode: 'pin' }));
  await reopened.evaluate(() => { window.__PM__.invoke('plugin:window|close', {}).catch(() => null); });
  await windowGone(companion, 'main');
  await reopened.close();
  await companion.evaluate((path) => window.__PM__.invoke('cmd_fb_open_main_with_session',
    { sessionId: 'sess-42', workspacePath: path }), workspace);
  const handedOff = await openWindowPage(context, 'main');
  const sessions = await lateListener(handedOff, 'fb:open-session');
  return { settings, sessions };
});
