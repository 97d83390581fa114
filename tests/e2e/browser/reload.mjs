// Chats from the test console, then reloads the page and chats again, three times: node reload.mjs
// <page address> <workspace folder>. Prints the answers, one for each load.
import { withPage } from './page.mjs';

const [address, workspace] = process.argv.slice(2);

async function chat(page, message) {
  await page.fill('#workspace', workspace);
  await page.fill('#message', message);
  await page.click('#chat button[type=submit]');
  await page.waitForFunction(() => document.getElementById('answer').dataset.ended !== undefined, null,
    { timeout: 60000 });
  return page.evaluate(() => document.getElementById('answer').textContent.trim());
}

await withPage(address, 'reload', async (page) => {
  const answers = [await chat(page, 'load 0')];
  for (let load = 1; load <= 3; load++) {
    await page.reload();
    await page.waitForFunction(() => window.__PM__ !== undefined);
    answers.push(await chat(page, `load ${load}`));
  }
  return { answers };
});
