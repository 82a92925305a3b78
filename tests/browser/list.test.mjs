// The list page in a real browser: the search filter, the language switch
// and its stored choice, and the page without script.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { LANG, launchBrowser, listTexts, serviceURL, shownTexts, helpTexts, visibleCards } from './lib.mjs';

const ALL = ['photos', 'notes', 'backup', 'wiki', 'music-player', 'cloud-drive', 'cloudsync',
  'jellyfin', 'hotpot', 'tricky', 'long', 'noappid', 'nodata'];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function expectedTexts(table, lang) {
  return Object.fromEntries(Object.entries(table).map(([key, texts]) => [key, texts[LANG[lang]]]));
}

// The [data-i18n] texts a list page with cards in both sections shows, with
// the fixture's two shares that are not mounted.
function listPageTexts(lang) {
  const texts = expectedTexts(listTexts, lang);
  delete texts.noShared;
  delete texts.noAvailable;
  delete texts.missingNoticeOne;
  // Every share of the fixture is writable.
  delete texts.statusMountedReadOnly;
  delete texts.makeWritableBtn;
  // Nothing failed to load or save.
  delete texts.saveFailedNotice;
  delete texts.modesLostNotice;
  texts.missingNotice = texts.missingNotice.replace('{n}', '2');
  return texts;
}

test('the filter matches the lower-cased term anywhere in the search text', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  assert.deepEqual(await visibleCards(page), ALL);
  const cases = [
    { name: 'capitals match small letters', term: 'JELLY', want: ['jellyfin'] },
    { name: 'a leading blank stays part of the term', term: ' cloud', want: ['cloud-drive'] },
    { name: 'without the blank', term: 'cloud', want: ['cloud-drive', 'cloudsync'] },
    { name: 'full pinyin', term: 'xiangce', want: ['photos'] },
    { name: 'pinyin initials', term: 'zqhg', want: ['hotpot'] },
    { name: 'Chinese title', term: '播放', want: ['music-player'] },
    { name: 'deploy ID', term: 'noapp', want: ['noappid'] },
    { name: 'characters the page escapes', term: "Jerry's <b>+1", want: ['tricky'] },
    { name: 'no match', term: 'zzzz', want: [] },
    { name: 'cleared', term: '', want: ALL },
  ];
  for (const c of cases) {
    await page.fill('#app-search', c.term);
    assert.deepEqual(await visibleCards(page), c.want, c.name);
  }
  // Headings stay whatever the filter hides.
  await page.fill('#app-search', 'zzzz');
  assert.ok(await page.isVisible('#shared-section h2'));
  assert.ok(await page.isVisible('#available-section h2'));
  await context.close();
});

test('the language is Chinese at first, stored, switched and carried to the help page', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  const state = async () => ({
    stored: await page.evaluate(() => localStorage.getItem('lang')),
    lang: await page.getAttribute('html', 'lang'),
    title: await page.title(),
  });

  assert.deepEqual(await state(), { stored: 'zh', lang: 'zh-CN', title: 'Korvadel' });
  assert.deepEqual(await shownTexts(page), listPageTexts('zh'));

  await page.click('#lang-switch');
  assert.equal(page.url(), serviceURL + '/', 'the switch does not navigate');
  assert.deepEqual(await state(), { stored: 'en', lang: 'en', title: 'Korvadel' });
  assert.deepEqual(await shownTexts(page), listPageTexts('en'));

  // A reload starts in the stored language.
  await page.reload();
  assert.deepEqual(await state(), { stored: 'en', lang: 'en', title: 'Korvadel' });
  assert.equal(await page.textContent('#lang-switch'), '中文');

  await page.click('.help-link');
  await page.waitForURL(serviceURL + '/help');
  assert.deepEqual(await state(), { stored: 'en', lang: 'en', title: 'Help & Usage - Korvadel' });
  const help = await shownTexts(page);
  for (const [key, text] of Object.entries(expectedTexts(helpTexts, 'en'))) {
    if (key !== 'title') assert.equal(help[key], text, key);
  }

  // And back: the help page's switch decides for the list page too.
  await page.click('#lang-switch');
  await page.click('.back-link');
  await page.waitForURL(serviceURL + '/');
  assert.deepEqual(await state(), { stored: 'zh', lang: 'zh-CN', title: 'Korvadel' });
  assert.deepEqual(await shownTexts(page), listPageTexts('zh'));
  await context.close();
});

test('a value stored under "lang" other than zh and en counts as Chinese', async () => {
  const context = await browser.newContext();
  await context.addInitScript(() => {
    if (!sessionStorage.getItem('seeded')) {
      localStorage.setItem('lang', 'fr');
      sessionStorage.setItem('seeded', '1');
    }
  });
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'zh');
  assert.equal(await page.textContent('#lang-switch'), 'English');
  await context.close();
});

test('a failed share shows its banner in Chinese whatever the language', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  await page.click('#lang-switch');
  await page.click('.app-card:has(input[value="nodata"]) .btn-mount');
  await page.waitForLoadState();
  assert.equal(page.url(), serviceURL + '/mount', 'the failure page is the answer to the POST');
  const banner = await page.textContent('.error-banner');
  assert.match(banner, /^挂载失败: source path does not exist: \/tovapp\/run\/appvar\/nodata/);
  // The banner stands above the search box, the labels are English.
  const above = await page.evaluate(() =>
    document.querySelector('.error-banner').compareDocumentPosition(document.getElementById('app-search')) &
    Node.DOCUMENT_POSITION_FOLLOWING);
  assert.ok(above);
  assert.equal(await page.textContent('#shared-section h2'), 'Shared Apps');
  await context.close();
});

test('without script the page is Chinese and its forms share and unshare', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  assert.deepEqual(await shownTexts(page), listPageTexts('zh'));
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.equal(await page.$$eval('img.app-icon[src]', (imgs) => imgs.length), 0);

  const inSection = async (section, id) =>
    (await page.$(`#${section} input[name="deployid"][value="${id}"]`)) !== null;
  assert.ok(await inSection('available-section', 'jellyfin'));
  await page.click('.app-card:has(input[value="jellyfin"]) .btn-mount');
  await page.waitForURL(serviceURL + '/');
  assert.ok(await inSection('shared-section', 'jellyfin'));
  await page.click('.app-card:has(input[value="jellyfin"]) .btn-unmount');
  await page.waitForURL(serviceURL + '/');
  assert.ok(await inSection('available-section', 'jellyfin'));

  await page.click('.help-link');
  await page.waitForURL(serviceURL + '/help');
  assert.equal(await page.textContent('h1'), '关于Korvadel');
  await page.click('.back-link');
  await page.waitForURL(serviceURL + '/');
  await context.close();
});
