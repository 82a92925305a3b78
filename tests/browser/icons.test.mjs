// Icon addresses in a real browser: the system host worked out from the
// page's host, and an icon that fails to load hidden in its place.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { iconFor, launchBrowser, routeThroughService, serviceURL } from './lib.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Only these applications have an icon; the others get a 404.
const WITH_ICON = new Set(['org.photos.album', 'org.jellyfin.server', 'cloud.nimbrel.drive']);

async function settledIcons(page) {
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.app-icon[src]')].every((img) => img.complete));
  return page.$$eval('.app-icon', (imgs) => imgs.map((img) => {
    const card = img.closest('.app-card').getBoundingClientRect();
    const box = img.getBoundingClientRect();
    const info = img.nextElementSibling.getBoundingClientRect();
    return {
      appId: img.getAttribute('data-appid'),
      src: img.getAttribute('src'),
      loaded: img.naturalWidth > 0,
      visibility: getComputedStyle(img).visibility,
      width: box.width,
      height: box.height,
      infoOffset: info.left - card.left,
    };
  }));
}

// The hosts are only names in the address bar: every request, the page's
// own included, is answered inside the browser (routeThroughService), so
// none leaves for any of them.
test('icons come from the page host without its first label, an address whole', async () => {
  const cases = [
    { page: 'http://a.b.c:8443/', icons: 'http://b.c:8443/sys/icons/' },
    { page: 'http://b.c/', icons: 'http://b.c/sys/icons/' },
    { page: 'http://localhost:8080/', icons: 'http://localhost:8080/sys/icons/' },
    { page: 'https://box.home.example/', icons: 'https://home.example/sys/icons/' },
    { page: 'https://korvadel.box.example.org:8443/', icons: 'https://box.example.org:8443/sys/icons/' },
    { page: 'http://nimbrel.local/', icons: 'http://nimbrel.local/sys/icons/' },
    { page: 'http://192.168.1.10:8080/', icons: 'http://192.168.1.10:8080/sys/icons/' },
    { page: 'http://[fd00::1]:8080/', icons: 'http://[fd00::1]:8080/sys/icons/' },
  ];
  for (const c of cases) {
    const context = await browser.newContext();
    const requested = await routeThroughService(context,
      (appId) => (WITH_ICON.has(appId) ? iconFor(appId) : null));
    const page = await context.newPage();
    await page.goto(c.page);
    const icons = await settledIcons(page);
    assert.ok(icons.length > 3, c.page);
    for (const icon of icons) {
      if (icon.appId === '') {
        assert.equal(icon.src, null, `${c.page}: no address without an app ID`);
        continue;
      }
      // The app ID is one path segment of the address.
      assert.equal(icon.src, `${c.icons}${encodeURIComponent(icon.appId)}.png`, c.page);
      assert.equal(icon.loaded, WITH_ICON.has(icon.appId), `${c.page} ${icon.appId}`);
    }
    const wanted = icons.filter((i) => i.appId !== '')
      .map((i) => `${c.icons}${encodeURIComponent(i.appId)}.png`);
    assert.deepEqual([...requested].sort(), wanted.sort(), c.page);
    await context.close();
  }
});

// The fixture's applications are every browser test's, so the hostile app
// IDs are put into the list page as the service sends it, in place of one
// card's: the page's own script then builds their addresses.
test('an app ID with "?", "#" or "../" asks for its icon and nothing else', async () => {
  const hostile = ['x?a=1', 'x#frag', '../../../api/secret', 'a/../b?c#d'];
  for (const appId of hostile) {
    const context = await browser.newContext();
    const iconsAsked = await routeThroughService(context, () => null);
    await context.route('http://a.b.c:8443/', async (route) => {
      const response = await route.fetch({
        url: `${serviceURL}/`,
        headers: { ...route.request().headers(), 'x-forwarded-host': 'a.b.c:8443' },
      });
      const page = await response.text();
      assert.ok(page.includes('data-appid="x.tricky"'));
      await route.fulfill({ response, body: page.replace('data-appid="x.tricky"', `data-appid="${appId}"`) });
    });
    // Every address asked of the system host, icons or not.
    const asked = [];
    context.on('request', (request) => {
      if (new URL(request.url()).host === 'b.c:8443') asked.push(request.url());
    });
    const page = await context.newPage();
    await page.goto('http://a.b.c:8443/');
    const icons = await settledIcons(page);
    const address = `http://b.c:8443/sys/icons/${encodeURIComponent(appId)}.png`;
    assert.equal(icons.find((i) => i.appId === appId)?.src, address, appId);
    assert.ok(iconsAsked.includes(address), `${appId}: ${iconsAsked}`);
    const wanted = icons.filter((i) => i.appId !== '')
      .map((i) => `http://b.c:8443/sys/icons/${encodeURIComponent(i.appId)}.png`);
    assert.deepEqual([...asked].sort(), wanted.sort(), appId);
    await context.close();
  }
});

test('an icon that fails to load is hidden and keeps its place', async () => {
  const context = await browser.newContext();
  await routeThroughService(context, (appId) => (WITH_ICON.has(appId) ? iconFor(appId) : null));
  const page = await context.newPage();
  await page.goto('http://a.b.c:8443/');
  const icons = await settledIcons(page);
  const shown = icons.filter((i) => i.loaded);
  const failed = icons.filter((i) => i.src !== null && !i.loaded);
  assert.ok(shown.length > 0 && failed.length > 0);
  for (const icon of shown) assert.equal(icon.visibility, 'visible', icon.appId);
  for (const icon of icons) {
    if (icon.src !== null && !icon.loaded) assert.equal(icon.visibility, 'hidden', icon.appId);
    assert.deepEqual([icon.width, icon.height], [48, 48], icon.appId);
    assert.equal(icon.infoOffset, shown[0].infoOffset, `${icon.appId}: the name stays in line`);
  }
  await context.close();
});
