// Opens the headless shell's page in Debian's Chromium and uses the test console as a person
// would: node console.mjs <page address> <workspace folder>. Prints what it saw as JSON: the syncs
// the page made when it loaded, the command box's names, whether the main window was visible after
// each step (closing it, the tray's Open, closing it again, the summon shortcut), the events the
// console showed with "show log lines" off, on and off again, and the chat's Send button while a
// send is on its way and what that send sent.
import { withPage } from './page.mjs';

const texts = (page, list) =>
  page.evaluate((id) => [...document.querySelectorAll(`#${id} li`)].map((li) => li.textContent), list);
// The lines of a list a person sees (a line scrolled out of view counts).
const shownTexts = (page, list) => page.evaluate((id) =>
  [...document.querySelectorAll(`#${id} li`)].filter((li) => li.getClientRects().length > 0).map((li) => li.textContent), list);

const [address, workspace] = process.argv.slice(2);
await withPage(address, 'console', async (page) => {
  // Asks `ask` every 50 ms until it gives `want`, for `seconds` at the most.
  const until = async (ask, want, seconds = 20) => {
    let got;
    for (let i = 0; i < seconds * 20; i++) {
      got = await ask();
      if (got === want) return got;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`still not ${want} but ${JSON.stringify(got)}; replies: ${JSON.stringify(await texts(page, 'replies'))}`);
  };
  const syncs = ['cmd_sync_cli', 'cmd_sync_system_skills', 'cmd_sync_admin_agent'];
  const answered = async () => (await texts(page, 'replies')).filter((t) => syncs.some((cmd) => t.startsWith(`${cmd} `))).length;
  await until(answered, syncs.length);
  const replies = await texts(page, 'replies');
  const commands = await page.evaluate(() => [...document.querySelectorAll('#commands option')].map((o) => o.value));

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
  // The log's events are listed but shown only while the box is ticked.
  const events = await shownTexts(page, 'events');
  const logListed = (await texts(page, 'events')).filter((t) => t.startsWith('log:')).length;
  await page.check('#show-log');
  const withLog = await shownTexts(page, 'events');
  await page.uncheck('#show-log');
  const logShownAfter = (await shownTexts(page, 'events')).filter((t) => t.startsWith('log:')).length;

  // A send on its way: the Send button says so and is disabled, and Enter in the message does not
  // send again; what it sends is the message as it was when Send was pressed, though the box is
  // edited while the chat opens. Once the send is answered, the button is back and sends the next one.
  const button = () => page.evaluate(() => {
    const b = document.querySelector('#chat button[type=submit]');
    return `${b.textContent} ${b.disabled ? 'disabled' : 'enabled'}`;
  });
  const sent = async () => (await texts(page, 'replies')).filter((t) => t.startsWith('/chat/send → 200')).length;
  // The chat's opening is held until the edit and the Enter are done: on a loaded machine the
  // first send could otherwise be answered before them, and Enter would rightly send again.
  await page.evaluate(() => {
    const invoke = window.__PM__.invoke;
    const held = new Promise((resolve) => { window.releaseOpen = resolve; });
    window.__PM__.invoke = async (cmd, args) => {
      if (cmd === 'cmd_ensure_session_sidecar') await held;
      return invoke(cmd, args);
    };
  });
  await page.fill('#workspace', workspace);
  await page.fill('#message', 'first');
  await page.click('#chat button[type=submit]');
  const pending = await button();
  await page.fill('#message', 'edited while the chat opens');
  await page.press('#message', 'Enter');
  await page.evaluate(() => window.releaseOpen());
  await until(button, 'Send enabled', 60);
  const sentFirst = await sent();
  await page.waitForFunction(() => document.getElementById('answer').dataset.ended !== undefined, null,
    { timeout: 60000 });
  const firstAnswer = await page.evaluate(() => document.getElementById('answer').textContent.trim());
  await page.fill('#message', 'second');
  await page.click('#chat button[type=submit]');
  await until(sent, 2, 60);
  return { replies, commands, shown, events, log: { listed: logListed, withLog, shownAfter: logShownAfter },
    chat: { pending, sentFirst, answered: firstAnswer, sent: await sent() } };
});
