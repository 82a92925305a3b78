// Both pages as a screen reader and axe-core see them, in a phone-sized
// window: no violation on the list page empty, with shares of every status,
// with the banner and with a read-only share, nor on the help page, in
// either language; and every card's buttons and the search box named in the
// page's language.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { LANG, axeViolations, launchBrowser, listLabels, serviceURL } from './lib.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

// User "c"'s applications as the gateway lists them.
const apps = JSON.parse(readFileSync(new URL('./apps.json', import.meta.url))).users.c;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Switches the page to `lang` unless it is in it already.
async function showIn(page, lang) {
  if ((await page.getAttribute('html', 'lang')) !== (lang === 'zh' ? 'zh-CN' : 'en')) {
    await page.click('#lang-switch');
  }
}

async function expectNoViolations(page, what) {
  for (const lang of ['zh', 'en']) {
    await showIn(page, lang);
    assert.deepEqual(await axeViolations(page), {}, `${what}, ${lang}`);
  }
}

test('the list page has no violation in any state, in either language', async () => {
  // A user with no applications: both empty states.
  const empty = await browser.newContext({ ...PHONE, extraHTTPHeaders: { 'X-HC-User-ID': 'nobody' } });
  const emptyPage = await empty.newPage();
  await emptyPage.goto(serviceURL + '/');
  assert.equal(await emptyPage.locator('.empty-state').count(), 2);
  await expectNoViolations(emptyPage, 'empty');
  await empty.close();

  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  // Mounted, not mounted (with the notice and the remount button), another
  // user's, and available cards.
  assert.ok(await page.isVisible('.missing-notice'));
  await expectNoViolations(page, 'with shares');

  await page.click('.app-card:has(input[value="photos"]) .btn-readonly');
  await page.waitForURL(serviceURL + '/');
  assert.equal(await page.locator('[data-i18n="statusMountedReadOnly"]').count(), 1);
  await expectNoViolations(page, 'a read-only share');
  await page.click('.app-card:has(input[value="photos"]) .btn-readonly');
  await page.waitForURL(serviceURL + '/');

  await page.click('.app-card:has(input[value="nodata"]) .btn-mount');
  await page.waitForSelector('.error-banner');
  await expectNoViolations(page, 'a failed share with its banner');
  await context.close();
});

test('the help page has no violation in either language', async () => {
  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  await page.goto(serviceURL + '/help');
  await expectNoViolations(page, 'help');
  await context.close();
});

// Per card, what each of its buttons is called, and the search box's name,
// as the accessibility tree has them.
async function expectNames(page, lang) {
  const search = page.getByRole('textbox', { name: listLabels.search[LANG[lang]], exact: true });
  assert.equal(await search.count(), 1, `${lang}: the search box's name`);
  for (const app of apps) {
    const card = page.locator(`.app-card:has(input[name="deployid"][value="${app.deploy_id}"])`);
    const name = app.title || app.appid || app.deploy_id;
    const keys = await card.locator('button').evaluateAll((buttons) =>
      buttons.map((b) => b.getAttribute('data-i18n')));
    assert.ok(keys.length > 0, app.deploy_id);
    for (const key of keys) {
      const label = listLabels[key][LANG[lang]].replace('{name}', name);
      assert.equal(await card.getByRole('button', { name: label, exact: true }).count(), 1,
        `${lang}: ${app.deploy_id} has no button "${label}"`);
    }
  }
}

test('every card button names its application, switched with the language', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  for (const lang of ['zh', 'en', 'zh']) {
    await showIn(page, lang);
    await expectNames(page, lang);
  }
  await context.close();

  // The server's labels are the script's Chinese ones.
  const plain = await browser.newContext({ javaScriptEnabled: false });
  const plainPage = await plain.newPage();
  await plainPage.goto(serviceURL + '/');
  await expectNames(plainPage, 'zh');
  await plain.close();
});
