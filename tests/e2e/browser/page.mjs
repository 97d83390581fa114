// The program's front end in Debian's Chromium, for the end-to-end scripts: withPage(address,
// what, use) opens the page at `address`, waits for the bridge, prints what `use(page)` gives as
// JSON and exits 0, or names `what` with the error on standard error and exits 1.
import { chromium } from 'playwright-core';

export async function withPage(address, what, use) {
  const browser = await chromium.launch({
    executablePath: process.env.PM_CHROMIUM || '/usr/bin/chromium',
    // Without the background-networking switches Chromium keeps dialling out of a closed network.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  let code = 1;
  try {
    // A context of its own, in which a script may open more pages.
    const page = await (await browser.newContext()).newPage();
    page.on('console', (m) => console.error(`[page] ${m.text()}`));
    await page.goto(address);
    await page.waitForFunction(() => window.__PM__ !== undefined);
    console.log(JSON.stringify(await use(page)));
    code = 0;
  } catch (e) {
    console.error(`${what} failed: ${e.message}`);
  } finally {
    await browser.close();
  }
  process.exit(code);
}
