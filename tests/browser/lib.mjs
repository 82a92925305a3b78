// What the browser tests share: the browser, the service's address, the
// texts the pages must show, and stand-ins for the platform's icon service.
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

// The service under test, started by the test's C++ runner in its sandbox.
export const serviceURL = process.env.KORVADEL_URL ?? 'http://127.0.0.1:8080';
export const screenshotDir = process.env.KORVADEL_SCREENSHOTS ?? '';

// Debian's Chromium, headless. Playwright gives every launch a fresh
// temporary profile (user-data directory) and removes it on close.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KORVADEL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// The list page's i18n keys and texts, in the dictionary's order.
export const listTexts = {
  title: ['Korvadel', 'Korvadel'],
  sharedTitle: ['已共享应用', 'Shared Apps'],
  availableTitle: ['未共享应用', 'Available Apps'],
  searchPlaceholder: ['搜索应用...', 'Search apps...'],
  helpLink: ['使用说明', 'Help & Usage'],
  noShared: ['暂无已共享应用', 'No apps currently shared'],
  noAvailable: ['暂无可用应用', 'No available apps found'],
  mountBtn: ['共享数据', 'Share Data'],
  unmountBtn: ['取消共享', 'Unshare'],
  langBtn: ['English', '中文'],
  statusMounted: ['已挂载', 'Mounted'],
  statusMissing: ['未挂载，点击重新挂载', 'Not mounted, click to remount'],
  sharedByOther: ['由其他用户共享', 'Shared by another user'],
  remountBtn: ['重新挂载', 'Remount'],
  // The notice's number stands for {n}; one share has a text of its own.
  missingNotice: ['有 {n} 个共享未挂载', '{n} shares are not mounted'],
  missingNoticeOne: ['有 {n} 个共享未挂载', '{n} share is not mounted'],
  statusMountedReadOnly: ['已挂载（只读）', 'Mounted (read-only)'],
  makeReadOnlyBtn: ['设为只读', 'Make read-only'],
  makeWritableBtn: ['设为可写', 'Make writable'],
  // Shown only while their condition holds (notices.test.mjs).
  saveFailedNotice: ['更改未能保存，服务重启后将会丢失',
    'Changes could not be saved and will not survive a restart'],
  modesLostNotice: ['共享的读写设置已丢失，因此这些共享现为只读；每个都可重新设为可写',
    "The shares' modes were lost, so they are read-only now; each can be made writable again"],
};

// The help page's short labels.
export const helpTexts = {
  title: ['帮助与说明 - Korvadel', 'Help & Usage - Korvadel'],
  backLink: ['← 返回首页', '← Back to Home'],
  h1: ['关于Korvadel', 'About Korvadel'],
  h2_what: ['这是什么？', 'What is this?'],
  h2_how: ['如何使用？', 'How to use?'],
  h2_tech: ['技术原理', 'Technical Details'],
  h2_caution: ['注意事项', 'Caution'],
  langBtn: ['English', '中文'],
};

// What a screen reader hears for the list page's controls that show no
// name of their own: a card's buttons, whose {name} is the application's
// title (or its ID when it has none), by the key of the button's text, and
// the search box.
export const listLabels = {
  mountBtn: ['共享数据：{name}', 'Share Data: {name}'],
  unmountBtn: ['取消共享：{name}', 'Unshare: {name}'],
  remountBtn: ['重新挂载：{name}', 'Remount: {name}'],
  makeReadOnlyBtn: ['设为只读：{name}', 'Make read-only: {name}'],
  makeWritableBtn: ['设为可写：{name}', 'Make writable: {name}'],
  search: ['搜索应用', 'Search apps'],
};

export const LANG = { zh: 0, en: 1 };

// Every [data-i18n] element of the page as {key: text}, where the text is
// the placeholder of a search box and the text content otherwise. Keys that
// occur more than once (buttons of several cards) must agree.
export function shownTexts(page) {
  return page.$$eval('[data-i18n]', (elements) => {
    const texts = {};
    for (const el of elements) {
      const key = el.getAttribute('data-i18n');
      const text = el.tagName === 'INPUT' ? el.placeholder : el.textContent;
      if (key in texts && texts[key] !== text) {
        texts[key] = `DISAGREES: ${texts[key]} / ${text}`;
      } else {
        texts[key] = text;
      }
    }
    return texts;
  });
}

// An icon as the platform's icon service might send it: a coloured tile
// with the application's initial, as SVG (browsers go by the content type,
// not by the ".png" in the address).
export function iconFor(appId) {
  let hash = 0;
  for (const ch of appId) hash = (hash * 31 + ch.codePointAt(0)) >>> 0;
  const hue = hash % 360;
  const letter = (appId.split('.').pop()[0] ?? '?').toUpperCase();
  return `<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96" viewBox="0 0 96 96">
<rect width="96" height="96" fill="hsl(${hue},55%,55%)"/>
<text x="48" y="64" font-size="48" font-family="sans-serif" fill="#fff" text-anchor="middle">${letter}</text>
</svg>`;
}

// Makes `context` answer every request itself: icon addresses from
// `icons(appId)` (an SVG body, or null for a 404), everything else by
// fetching the same path from the service, whatever host the page was
// opened on, as the ingress would forward it. Returns the list of icon
// addresses requested.
export async function routeThroughService(context, icons = iconFor) {
  const requested = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const icon = url.pathname.match(/^\/sys\/icons\/(.*)\.png$/);
    if (icon) {
      requested.push(url.href);
      const body = icons(decodeURIComponent(icon[1]));
      if (body === null) {
        await route.fulfill({ status: 404, contentType: 'text/plain', body: 'no icon' });
      } else {
        await route.fulfill({ status: 200, contentType: 'image/svg+xml', body });
      }
      return;
    }
    // As the platform's ingress does, name the host the browser asked for.
    const response = await route.fetch({
      url: serviceURL + url.pathname + url.search,
      headers: { ...route.request().headers(), 'x-forwarded-host': url.host },
      maxRedirects: 0,
    });
    await route.fulfill({ response });
  });
  return requested;
}

// The deploy IDs of the cards that the filter leaves visible, in page order.
export function visibleCards(page) {
  return page.$$eval('.app-card', (cards) =>
    cards
      .filter((card) => getComputedStyle(card).display !== 'none')
      .map((card) => card.querySelector('input[name="deployid"]').value),
  );
}

// axe-core, the accessibility checker, from this folder's node_modules: it
// is put into the page from the file, so no check needs the network.
const axeScript = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

// The one rule whose findings are let through: color-contrast, for the
// accent colour of the design's fixed palette, which falls short of the
// 4.5:1 that the rule asks of text: white on the accent #da7756 (the share
// buttons, 3.1:1) and the accent as text on white (the back link, 3.1:1) or
// on the page's ground #f5f2eb (the help link, 2.8:1). The palette is the
// design's and stays; only these pairs of text and ground pass, so any other
// colour that falls short still fails.
const paletteContrast = [
  ['#ffffff', '#da7756'],
  ['#da7756', '#ffffff'],
  ['#da7756', '#f5f2eb'],
];

// Whether a finding of `rule` with these [text, ground] colours is only the
// palette's contrast.
function ofPalette(rule, colours) {
  return rule === 'color-contrast' && colours.length > 0 &&
    colours.every(([fg, bg]) => paletteContrast.some(([f, b]) => f === fg && b === bg));
}

// Runs the rules that axe-core runs by default (WCAG 2 A and AA and its
// best practices) on the page as it stands, and returns its violations as
// {rule: [node, ...]}, less the palette's contrast. An empty object is a
// page without violations.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axeScript });
  const violations = await page.evaluate(async () => {
    const results = await window.axe.run(document, { resultTypes: ['violations'] });
    return results.violations.map((v) => ({
      rule: v.id,
      nodes: v.nodes.map((n) => ({
        target: n.target.join(' '),
        colours: n.any.filter((check) => check.data?.fgColor)
          .map((check) => [check.data.fgColor, check.data.bgColor]),
      })),
    }));
  });
  const found = {};
  for (const { rule, nodes } of violations) {
    const left = nodes.filter(({ colours }) => !ofPalette(rule, colours));
    if (left.length) {
      found[rule] = left.map(({ target, colours }) =>
        [target, ...colours.map(([fg, bg]) => `${fg} on ${bg}`)].join(' '));
    }
  }
  return found;
}
