// Screenshots of both pages in both languages at a desktop and a phone
// width, for a person to look at; also after a failed share, with the
// banner. Written to the build tree.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, routeThroughService, screenshotDir } from './lib.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const VIEWPORTS = [
  { name: 'desktop', viewport: { width: 1280, height: 800 } },
  { name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
];

async function openIn(lang, device) {
  const context = await browser.newContext({
    viewport: device.viewport,
    isMobile: device.isMobile ?? false,
    hasTouch: device.hasTouch ?? false,
    deviceScaleFactor: 1,
  });
  await context.addInitScript((l) => localStorage.setItem('lang', l), lang);
  await routeThroughService(context);
  return context;
}

test('screenshots of both pages in both languages', async () => {
  assert.ok(screenshotDir, 'KORVADEL_SCREENSHOTS names the folder for the screenshots');
  mkdirSync(screenshotDir, { recursive: true });
  for (const device of VIEWPORTS) {
    for (const lang of ['zh', 'en']) {
      const context = await openIn(lang, device);
      const page = await context.newPage();
      for (const [name, path] of [['list', '/'], ['help', '/help']]) {
        await page.goto('http://box.home.example' + path);
        await page.waitForFunction(() =>
          [...document.querySelectorAll('.app-icon[src]')].every((img) => img.complete));
        // Nothing may stick out sideways: a phone would have to scroll.
        const overflow = await page.evaluate(() =>
          document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.equal(overflow, 0, `${name} ${lang} ${device.name} is wider than the screen`);
        await page.screenshot({
          path: join(screenshotDir, `${name}-${lang}-${device.name}.png`),
          fullPage: true,
        });
      }
      if (lang === 'zh') {
        await page.goto('http://box.home.example/');
        await page.click('.app-card:has(input[value="nodata"]) .btn-mount');
        await page.waitForSelector('.error-banner');
        await page.screenshot({
          path: join(screenshotDir, `list-error-${lang}-${device.name}.png`),
          fullPage: true,
        });
        await page.fill('#app-search', 'cloud');
        await page.screenshot({ path: join(screenshotDir, `list-filtered-${lang}-${device.name}.png`) });
      }
      await context.close();
    }
  }
});
