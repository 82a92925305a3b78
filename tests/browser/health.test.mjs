// Share health on the list page in a real browser: each shared card's status
// line, the remount form and the notice, in both languages, at the
// narrowest card width, and a remount once the data directory is back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { LANG, launchBrowser, listTexts, screenshotDir, serviceURL } from './lib.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Per shared card: the key of its status line and whether it has the
// remount button.
function cardStates(page) {
  return page.$$eval('#shared-section .app-card', (cards) => Object.fromEntries(cards.map((card) => {
    const status = card.querySelector('.app-status [data-i18n]');
    return [card.querySelector('input[name="deployid"]').value, {
      status: status?.getAttribute('data-i18n') ?? null,
      text: status?.textContent ?? null,
      remount: card.querySelector('form[action="/mount"] .btn-remount') !== null,
    }];
  })));
}

function noticeText(page) {
  return page.$eval('.missing-notice', (el) => el.textContent).catch(() => null);
}

function text(key, lang, n) {
  return listTexts[key][LANG[lang]].replace('{n}', String(n));
}

function expectedCards(lang, { notesMounted }) {
  const mounted = { status: 'statusMounted', text: text('statusMounted', lang), remount: false };
  const missing = { status: 'statusMissing', text: text('statusMissing', lang), remount: true };
  return {
    photos: mounted,
    notes: notesMounted ? mounted : missing,
    backup: missing,
    wiki: { status: 'sharedByOther', text: text('sharedByOther', lang), remount: false },
  };
}

test('status lines and the notice switch language with the page', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  for (const lang of ['zh', 'en', 'zh']) {
    if (lang !== 'zh' || (await page.getAttribute('html', 'lang')) !== 'zh-CN') {
      await page.click('#lang-switch');
    }
    assert.equal(await page.textContent('#shared-section h2'), text('sharedTitle', lang));
    assert.deepEqual(await cardStates(page), expectedCards(lang, { notesMounted: false }), lang);
    assert.equal(await noticeText(page), text('missingNotice', lang, 2), lang);
    assert.equal(await page.textContent('.btn-remount'), text('remountBtn', lang));
  }
  // The other user's ID is nowhere on the page.
  assert.ok(!(await page.content()).includes('bob'));
  await context.close();
});

test('without script the statuses and the notice are in Chinese', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  assert.deepEqual(await cardStates(page), expectedCards('zh', { notesMounted: false }));
  assert.equal(await noticeText(page), text('missingNotice', 'zh', 2));
  await context.close();
});

test('both forms of a card fit at the narrowest card width', async () => {
  // 300 px of card: the grid's minimum, in a 332 px window.
  const context = await browser.newContext({ viewport: { width: 332, height: 900 } });
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  for (const lang of ['zh', 'en']) {
    const boxes = await page.$$eval('#shared-section .app-card', (cards) => cards.map((card) => {
      const box = (el) => el.getBoundingClientRect();
      return {
        card: box(card),
        info: box(card.querySelector('.app-info')),
        buttons: [...card.querySelectorAll('button')].map(box),
      };
    }));
    for (const { card, info, buttons } of boxes) {
      assert.equal(Math.round(card.width), 300, lang);
      // The remount form takes no room from the name and ID.
      assert.equal(info.width, boxes[0].info.width, `${lang}: the info block is narrower`);
      for (const b of buttons) {
        assert.ok(b.left >= card.left && b.right <= card.right, `${lang}: a button sticks out`);
        assert.ok(b.bottom <= card.bottom, `${lang}: a button sticks out below`);
      }
    }
    assert.equal(await page.evaluate(() =>
      document.documentElement.scrollWidth - document.documentElement.clientWidth), 0, lang);
    if (screenshotDir) {
      mkdirSync(screenshotDir, { recursive: true });
      await page.screenshot({ path: join(screenshotDir, `list-narrow-${lang}.png`), fullPage: true });
    }
    await page.click('#lang-switch');
  }
  await context.close();
});

test('a remount after the data directory is back shows the share mounted', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  await page.click('#lang-switch');
  // The test runs in the service's namespace, so this is the service's view.
  mkdirSync('/tovapp/run/appvar/notes', { recursive: true });
  writeFileSync('/tovapp/run/appvar/notes/readme.txt', 'notes');
  await page.click('.app-card:has(input[value="notes"]) .btn-remount');
  await page.waitForURL(serviceURL + '/');
  assert.deepEqual(await cardStates(page), expectedCards('en', { notesMounted: true }));
  assert.equal(await noticeText(page), text('missingNoticeOne', 'en', 1));
  await page.click('#lang-switch');
  assert.equal(await noticeText(page), text('missingNoticeOne', 'zh', 1));
  await context.close();
});
