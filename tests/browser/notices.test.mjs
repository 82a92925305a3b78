// The share state's notices in a real browser, on a page where the modes
// file was broken at start and the save after it failed (browser_test.cc):
// both show in the page's language and switch with it, and the page with
// every notice and the banner passes axe-core.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { LANG, axeViolations, launchBrowser, listTexts, serviceURL, shownTexts } from './lib.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('the notices of lost modes and a failed save switch language with the page', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  for (const lang of ['zh', 'en', 'zh']) {
    if (lang !== (await page.getAttribute('html', 'lang')).slice(0, 2)) {
      await page.click('#lang-switch');
    }
    const texts = await shownTexts(page);
    for (const key of ['saveFailedNotice', 'modesLostNotice']) {
      assert.equal(texts[key], listTexts[key][LANG[lang]], `${lang} ${key}`);
    }
    // The rest of the page switches as well: the dictionary is whole.
    assert.equal(texts.sharedTitle, listTexts.sharedTitle[LANG[lang]], lang);
  }
  await context.close();
});

test('the page with every notice and the banner has no violation in either language', async () => {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true,
  });
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  await page.click('.app-card:has(input[value="nodata"]) .btn-mount');
  await page.waitForSelector('.error-banner');
  for (const notice of ['.missing-notice[role="status"] [data-i18n^="missingNotice"]',
    '.save-failed-notice', '.modes-lost-notice']) {
    assert.ok(await page.isVisible(notice), notice);
  }
  for (const lang of ['zh', 'en']) {
    if (lang === 'en') await page.click('#lang-switch');
    assert.deepEqual(await axeViolations(page), {}, lang);
  }
  await context.close();
});
