// Opens the headless shell's page in Debian's Chromium and chats with the echo agent from the
// test console: node chat.mjs <page address> <workspace folder> <message>
import { chromium } from 'playwright-core';

const [address, workspace, message] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.PM_CHROMIUM || '/usr/bin/chromium',
  // Without the background-networking switches Chromium keeps dialling out of a closed network.
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
let code = 1;
try {
  const page = await browser.newPage();
  page.on('console', (m) => console.error(`[page] ${m.text()}`));
  await page.goto(address);
  await page.waitForFunction(() => window.__PM__ !== undefined);
  await page.fill('#workspace', workspace);
  await page.fill('#message', message);
  await page.click('#chat button[type=submit]');
  await page.waitForFunction(() => document.getElementById('answer').dataset.ended !== undefined, null,
    { timeout: 60000 });
  const answer = await page.evaluate(() => ({
    text: document.getElementById('answer').textContent.trim(),
    ended: document.getElementById('answer').dataset.ended,
    events: [...document.querySelectorAll('#events li')].map((li) => li.textContent),
    replies: [...document.querySelectorAll('#replies li')].map((li) => li.textContent),
  }));
  console.log(JSON.stringify(answer));
  code = 0;
} catch (e) {
  console.error(`chat failed: ${e.message}`);
} finally {
  await browser.close();
}
process.exit(code);
