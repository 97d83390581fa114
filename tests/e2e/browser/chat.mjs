// Opens the headless shell's page in Debian's Chromium and chats with the echo agent from the
// test console: node chat.mjs <page address> <workspace folder> <message>
import { withPage } from './page.mjs';

const [address, workspace, message] = process.argv.slice(2);
await withPage(address, 'chat', async (page) => {
  await page.fill('#workspace', workspace);
  await page.fill('#message', message);
  await page.click('#chat button[type=submit]');
  await page.waitForFunction(() => document.getElementById('answer').dataset.ended !== undefined, null,
    { timeout: 60000 });
  return page.evaluate(() => ({
    text: document.getElementById('answer').textContent.trim(),
    ended: document.getElementById('answer').dataset.ended,
    events: [...document.querySelectorAll('#events li')].map((li) => li.textContent),
    replies: [...document.querySelectorAll('#replies li')].map((li) => li.textContent),
  }));
});
