// The pages by keyboard alone: Tab reaches every action in reading order,
// each shows where the focus is, and Enter shares, unshares and switches the
// language.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, serviceURL } from './lib.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Says which control `el` is, the same way for the DOM's list and the focus.
function describe(el) {
  if (!el || el === document.body) return 'nothing';
  const card = el.closest('.app-card');
  const id = card ? ` of ${card.querySelector('input[name="deployid"]').value}` : '';
  return `${el.tagName.toLowerCase()} ${el.id || el.getAttribute('data-i18n')}${id}`;
}

// Every control a user can act on, in the document's order.
function controls(page) {
  return page.$$eval('a[href], button, input:not([type="hidden"])', (els, d) => {
    const describe = new Function(`return ${d}`)();
    return els.map(describe);
  }, describe.toString());
}

async function focused(page) {
  return page.evaluate((d) => new Function(`return ${d}`)()(document.activeElement),
    describe.toString());
}

// Presses Tab until `want` has the focus; fails after `limit` presses.
async function tabTo(page, want, limit = 60) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    if ((await focused(page)) === want) return;
  }
  assert.fail(`Tab never reached ${want}`);
}

test('Tab reaches every control of both pages in reading order', async () => {
  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  for (const path of ['/', '/help']) {
    await page.goto(serviceURL + path);
    const want = await controls(page);
    assert.ok(want.length >= 2, path);
    const got = [];
    const boxes = [];
    for (let i = 0; i <= want.length; i++) {
      await page.keyboard.press('Tab');
      got.push(await focused(page));
      boxes.push(await page.evaluate(() => {
        const r = document.activeElement.getBoundingClientRect();
        return { top: r.top + scrollY, bottom: r.bottom + scrollY, left: r.left, right: r.right };
      }));
    }
    // After the last control the focus leaves the page.
    assert.deepEqual(got, [...want, 'nothing'], path);
    // In the phone's one column, reading order is down the page, and left
    // to right along a line.
    for (let i = 1; i < want.length; i++) {
      const [a, b] = [boxes[i - 1], boxes[i]];
      const below = b.top >= a.bottom - 1;
      const rightOnTheLine = b.top < a.bottom && b.left >= a.right - 1;
      assert.ok(below || rightOnTheLine, `${path}: ${got[i]} comes before ${got[i - 1]} on screen`);
    }
  }
  await context.close();
});

test('every kind of control shows a focus ring', async () => {
  const context = await browser.newContext({ deviceScaleFactor: 1 });
  const page = await context.newPage();
  // One control of each kind; the list page has a share of every status.
  const cases = [
    ['/', 'a helpLink'],
    ['/', 'a lang-switch'],
    ['/', 'input app-search'],
    ['/', 'button unmountBtn of photos'],
    ['/', 'button makeReadOnlyBtn of photos'],
    ['/', 'button remountBtn of notes'],
    ['/', 'button mountBtn of jellyfin'],
    ['/help', 'a lang-switch'],
    ['/help', 'a backLink'],
  ];
  for (const [path, control] of cases) {
    await page.goto(serviceURL + path);
    // The control and a few pixels around it, where a ring would be.
    const clip = async () => {
      const r = await page.evaluate(() => document.activeElement.getBoundingClientRect().toJSON());
      return { x: r.x - 6, y: r.y - 6, width: r.width + 12, height: r.height + 12 };
    };
    await tabTo(page, control);
    const area = await clip();
    const withFocus = await page.screenshot({ clip: area });
    await page.evaluate(() => document.activeElement.blur());
    const without = await page.screenshot({ clip: area });
    assert.ok(!withFocus.equals(without), `${path}: ${control} looks the same with the focus`);
  }
  await context.close();
});

test('Enter shares and unshares the focused card and switches the language', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(serviceURL + '/');
  const sectionOf = (id) => page.$eval(`.app-card:has(input[value="${id}"])`,
    (card) => card.closest('section').id);

  await tabTo(page, 'button mountBtn of jellyfin');
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.equal(await sectionOf('jellyfin'), 'shared-section');
  await tabTo(page, 'button unmountBtn of jellyfin');
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.equal(await sectionOf('jellyfin'), 'available-section');

  await tabTo(page, 'a lang-switch');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(page.url(), serviceURL + '/');
  await context.close();
});
