// Opens the headless shell's page in Debian's Chromium and uses the test console as a person
// would: node console.mjs <page address>. Prints what it saw as JSON: the syncs the page made
// when it loaded, whether the main window was visible after each step (closing it, the tray's
// Open, closing it again, the summon shortcut) and the events the console listed.
import { withPage } from './page.mjs';

const texts = (page, list) =>
  page.evaluate((id) => [...document.querySelectorAll(`#${id} li`)].map((li) => li.textContent), list);
// Asks `ask` every 50 ms until it gives `want`, for 20 s at the most.
async function until(ask, want) {
  for (let i = 0; i < 400; i++) {
    const got = await ask();
    if (got === want) return got;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`still not ${want}`);
}

const [address] = process.argv.slice(2);
await withPage(address, 'console', async (page) => {
  const syncs = ['cmd_sync_cli', 'cmd_sync_system_skills', 'cmd_sync_admin_agent'];
  const answered = async () => (await texts(page, 'replies')).filter((t) => syncs.some((cmd) => t.startsWith(`${cmd} `))).length;
  await until(answered, syncs.length);
  const replies = await texts(page, 'replies');

  // The desktop a person uses, played over a socket of its own (the page's cookie carries the token).
  await page.evaluate(() => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/__pm/ipc?window=main`);
    ws.onopen = () => { window.desktop = (message) => ws.send(JSON.stringify(message)); resolve(); };
    ws.onerror = () => reject(new Error('the desktop socket did not open'));
  }));
  const visible = () => page.evaluate(() => window.__PM__.invoke('plugin:window|is_visible', {}));
  const shown = [await visible()];
  await page.click('#close');
  shown.push(await until(visible, false));
  await page.evaluate(() => window.desktop({ tray: 'open' }));
  shown.push(await until(visible, true));
  await page.click('#close');
  shown.push(await until(visible, false));
  await page.evaluate(() => window.desktop({ shortcut: 'CmdOrCtrl+Shift+M' }));
  shown.push(await until(visible, true));

  // An event the console's script does not name.
  await page.evaluate(() => window.__PM__.invoke('cmd_set_ui_language', { value: 'en-US' }));
  await until(async () => (await texts(page, 'events')).some((t) => t.startsWith('ui-language-changed ')), true);
  return { replies, shown, events: await texts(page, 'events') };
});
