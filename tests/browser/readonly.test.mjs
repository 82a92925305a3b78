// Read-only shares in a real browser: the toggle on the user's own shares
// makes the share read-only and writable again, with the status line and
// the button in the page's language, and works without script; another
// user's share has no toggle.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, unlinkSync } from 'node:fs';
import { LANG, launchBrowser, listTexts, serviceURL } from './lib.mjs';

// The share as the user's file manager sees it, from a mount namespace of
// its own that only mount propagation reaches.
const share = (process.env.KORVADEL_FILE_MANAGER_ROOT ?? '') + '/tovapp/run/home/c/Korvadel/photos';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function text(key, lang) {
  return listTexts[key][LANG[lang]];
}

// What a shared card shows of its mode: its status line and its toggle.
function cardMode(page, deployid) {
  return page.$eval(`#shared-section .app-card:has(input[name="deployid"][value="${deployid}"])`,
    (card) => {
      const toggle = card.querySelector('form[action="/readonly"]');
      return {
        status: card.querySelector('.app-status [data-i18n]').textContent,
        toggle: toggle?.querySelector('.btn-readonly').textContent ?? null,
        posts: toggle?.querySelector('input[name="readonly"]').value ?? null,
      };
    });
}

function writable() {
  try {
    writeFileSync(`${share}/probe.txt`, 'probe');
    unlinkSync(`${share}/probe.txt`);
    return true;
  } catch (e) {
    assert.equal(e.code, 'EROFS');
    return false;
  }
}

async function toggle(page, deployid) {
  await Promise.all([
    page.waitForNavigation(),
    page.click(`.app-card:has(input[value="${deployid}"]) .btn-readonly`),
  ]);
  assert.equal(page.url(), serviceURL + '/');
}

async function toggleTwice(page, lang) {
  const writableCard = {
    status: text('statusMounted', lang), toggle: text('makeReadOnlyBtn', lang), posts: '1',
  };
  assert.deepEqual(await cardMode(page, 'photos'), writableCard, lang);
  assert.ok(writable());
  await toggle(page, 'photos');
  assert.deepEqual(await cardMode(page, 'photos'), {
    status: text('statusMountedReadOnly', lang), toggle: text('makeWritableBtn', lang), posts: '0',
  }, lang);
  assert.ok(!writable(), `${lang}: the share still takes writes`);
  await toggle(page, 'photos');
  assert.deepEqual(await cardMode(page, 'photos'), writableCard, lang);
  assert.ok(writable());
}

test('the toggle makes a share read-only and writable again in both languages', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  await toggleTwice(page, 'zh');
  await page.click('#lang-switch');
  await toggleTwice(page, 'en');
  // A share of the user's that is not mounted has the toggle too; the
  // other user's share has none.
  assert.equal((await cardMode(page, 'notes')).toggle, text('makeReadOnlyBtn', 'en'));
  assert.equal((await cardMode(page, 'wiki')).toggle, null);
  await context.close();
});

test('without script the toggle works and speaks Chinese', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  await toggleTwice(page, 'zh');
  await context.close();
});
