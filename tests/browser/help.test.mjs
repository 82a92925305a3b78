// The help page in a real browser: its texts in both languages, and the
// markup of its code and bold entries through a double toggle.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { LANG, helpTexts, launchBrowser, serviceURL, shownTexts } from './lib.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const MARKED = ['p_how_3', 'p_tech', 'p_caution'];

function markup(page) {
  return page.evaluate((keys) => Object.fromEntries(keys.map((key) =>
    [key, document.querySelector(`[data-i18n="${key}"]`).innerHTML])), MARKED);
}

// What each paragraph must hold in each language: its step number, the
// labels it names in quotation marks, and its code and bold parts.
const paragraphs = {
  zh: {
    p_what: [/Nimbrel/, /网盘/, /下载器/, /文件管理器/],
    p_how_1: [/^1\. /, /“未共享应用”/],
    p_how_2: [/^2\. /, /“共享数据”/],
    p_how_3: [/^3\. /, /“文件管理”/, /<code>Korvadel<\/code>/],
    p_how_4: [/^4\. /, /“取消共享”/],
    p_tech: [/<code>mount --bind<\/code>/, /<code>\/tovapp\/run\/appvar\/\.\.\.<\/code>/,
      /<code>\/tovapp\/run\/home\/\.\.\.<\/code>/],
    p_owners: [/所有者/, /归此应用所有/, /setuid/],
    p_caution: [/^<strong[^>]*>[^<]+<\/strong>/, /删除/],
  },
  en: {
    p_what: [/Nimbrel/, /network drive/, /downloader/, /file manager/],
    p_how_1: [/^1\. /, /"Available Apps"/],
    p_how_2: [/^2\. /, /"Share Data"/],
    p_how_3: [/^3\. /, /"File Manager"/, /<code>Korvadel<\/code>/],
    p_how_4: [/^4\. /, /"Unshare"/],
    p_tech: [/<code>mount --bind<\/code>/, /<code>\/tovapp\/run\/appvar\/\.\.\.<\/code>/,
      /<code>\/tovapp\/run\/home\/\.\.\.<\/code>/],
    p_owners: [/different owners/, /belong to the app/, /setuid/],
    p_caution: [/^<strong[^>]*>[^<]+<\/strong>/, /delet/],
  },
};

async function expectLanguage(page, lang) {
  assert.equal(await page.title(), helpTexts.title[LANG[lang]]);
  assert.equal(await page.getAttribute('html', 'lang'), lang === 'zh' ? 'zh-CN' : 'en');
  const shown = await shownTexts(page);
  for (const [key, texts] of Object.entries(helpTexts)) {
    if (key !== 'title') assert.equal(shown[key], texts[LANG[lang]], `${lang} ${key}`);
  }
  for (const [key, patterns] of Object.entries(paragraphs[lang])) {
    const html = await page.innerHTML(`[data-i18n="${key}"]`);
    for (const pattern of patterns) assert.match(html, pattern, `${lang} ${key}`);
  }
}

test('toggling twice restores the code and bold markup', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(serviceURL + '/help');
  await expectLanguage(page, 'zh');
  const chinese = await markup(page);

  await page.click('#lang-switch');
  assert.equal(page.url(), serviceURL + '/help');
  await expectLanguage(page, 'en');
  assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'en');

  await page.click('#lang-switch');
  await expectLanguage(page, 'zh');
  assert.deepEqual(await markup(page), chinese);
  await context.close();
});

test('the help page without script is the Chinese markup, sections in order', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(serviceURL + '/help');
  await expectLanguage(page, 'zh');
  const order = await page.$$eval('[data-i18n]', (els) => els.map((el) => el.getAttribute('data-i18n')));
  assert.deepEqual(order, ['backLink', 'langBtn', 'h1', 'h2_what', 'p_what', 'h2_how', 'p_how_1',
    'p_how_2', 'p_how_3', 'p_how_4', 'h2_tech', 'p_tech', 'p_owners', 'h2_caution', 'p_caution']);
  assert.equal(await page.getAttribute('.back-link', 'href'), '/');
  await context.close();
});
