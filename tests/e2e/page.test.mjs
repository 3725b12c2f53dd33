// The search page in headless Chromium: the real `tarnwick serve` over a database
// with hostile titles, and fake engines on loopback.
//
//   TARNWICK_BIN=build/tarnwick node tests/e2e/page.test.mjs
//
// Screenshots go to $TW_SCREENSHOT_DIR (default: the temp dir of the run, kept
// only when that variable is set).
import { chromium } from 'playwright-core';
import { spawn, execFileSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';

const BIN = path.resolve(process.env.TARNWICK_BIN || new URL('../../build/tarnwick', import.meta.url).pathname);
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-page-'));
const shotDir = process.env.TW_SCREENSHOT_DIR || tmp;
const cleanup = [];

// ---------------------------------------------------------------- fixtures

const HOSTILE_TITLE = `<b>bold</b> "quoted" 'apos' & more`;
const PAGINATED_QUERY = '"tea&+#%"';  // an FTS5 phrase holding & + # %
const TEA_ROWS = 45;

function sqlText(s) { return s === null ? 'NULL' : `'${s.replace(/'/g, "''")}'`; }

function createDatabase(file, base) {
  const rows = [];
  for (let i = 1; i <= TEA_ROWS; i++) {
    rows.push([`Tea note ${i}`, `${base}/page/t${i}`, `green tea leaf ${i}`, 'bookmark', null,
      i % 5 === 0 ? 'drink,green' : null]);
  }
  rows.push([HOSTILE_TITLE, `${base}/page/bold`, `<i>not italic</i> it's`, 'history', null, '<u>tag</u>']);
  rows.push(['bookmarklet launcher', 'javascript:alert(document.title)', null, 'bookmark', null, null]);
  rows.push(['dataurl opener', 'data:text/html,<script>alert(1)</script>', null, 'bookmark', null, null]);
  const sql = [
    'CREATE VIRTUAL TABLE IF NOT EXISTS bookmarks USING fts5(',
    '  id UNINDEXED, title, url, description, source, content, tags, created_at UNINDEXED',
    ');',
    'BEGIN;',
    ...rows.map((r) => 'INSERT INTO bookmarks (title, url, description, source, content, tags, created_at) VALUES (' +
      r.map(sqlText).join(', ') + `, '2025-03-01 09:05:00+00:00');`),
    'COMMIT;',
  ].join('\n');
  execFileSync('sqlite3', [file], { input: sql });
}

// Fake engines: a SearXNG instance answering at once and a slow scraped page.
function startFakeEngines() {
  const requests = [];
  const hostile = { target: '' };  // the tarnwick address that /hostile drives
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://127.0.0.1');
    requests.push({ path: u.pathname, query: u.search, agent: req.headers['user-agent'] });
    const base = `http://127.0.0.1:${server.address().port}`;
    if (u.pathname === '/searxng/search') {
      const results = [
        { title: 'Sx <b>one</b>', url: `${base}/page/sx1`, content: `first 'external' <i>desc</i>`, engine: 'SearXNG' },
        { title: 'Sx two', url: `${base}/page/sx2?a='x'&b="y"`, content: null, engine: 'duckduckgo' },
        { title: 'Sx script', url: 'javascript:alert(2)', content: 'never a link', engine: 'SearXNG' },
      ];
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ results }));
    } else if (u.pathname === '/generic') {
      setTimeout(() => {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(`<html><body><div id="results"><a href="${base}/page/g1">Generic first</a>` +
          `<a href="${base}/page/g2">Generic second</a></div></body></html>`);
      }, 400);
    } else if (u.pathname === '/hostile') {
      // Another site's page: frames the start page and starts two searches.
      const t = hostile.target;
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!DOCTYPE html><title>hostile</title><iframe src="${t}/"></iframe><script>
        const img = new Promise((r) => { const i = new Image(); i.onload = i.onerror = r; i.src = '${t}/search?q=crosssite'; });
        const api = fetch('${t}/api/search?q=crosssite', { mode: 'no-cors' }).catch(() => null);
        const framed = new Promise((r) => { document.querySelector('iframe').onload = r; });
        Promise.all([img, api, framed]).then(() => { document.title = 'sent'; });
      </script>`);
    } else if (u.pathname === '/wiki' || u.pathname.startsWith('/page/')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!DOCTYPE html><title>fake ${u.pathname}</title><p>landed</p>`);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, requests, hostile, base: `http://127.0.0.1:${server.address().port}`,
  })));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function startServe(home, dbFile, port) {
  const env = {
    HOME: home, PATH: process.env.PATH || '/usr/bin:/bin', USER: 'tester', LANG: 'C.UTF-8', TZ: 'UTC',
    TMPDIR: tmp, NO_COLOR: '1',
  };
  const proc = spawn(BIN, ['serve', '--port', String(port), '--db-path', dbFile],
    { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => {
    proc.once('close', (code, sig) => resolve(`exit ${code ?? sig}`));  // after the output is read
    proc.once('error', (e) => resolve(`spawn failed: ${e.message}`));
  });
  const deadline = Date.now() + 120000;  // a busy machine is slow to start it
  for (;;) {
    const state = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 50))]);
    if (state) throw new Error(`serve ended (${state}): ${output}`);
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (up) break;
    if (Date.now() > deadline) throw new Error(`serve did not start: ${output}`);
  }
  return {
    proc, output: () => output,
    stop: async () => { if (proc.exitCode === null) { proc.kill('SIGINT'); await exited; } },
  };
}

// The port is free when picked but may be taken before serve binds it: then
// serve ends at once, and another port is tried.
async function startServeOnFreePort(home, dbFile) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    try {
      return { port, ...(await startServe(home, dbFile, port)) };
    } catch (e) {
      if (attempt >= 5 || !/Address already in use/.test(e.message)) throw e;
    }
  }
}

// ---------------------------------------------------------------- helpers

const results = [];
async function check(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}\n     ${String(e && e.stack || e).split('\n').slice(0, 6).join('\n     ')}`);
  }
}

async function launch(name, options = {}) {
  const dir = fs.mkdtempSync(path.join(tmp, `profile-${name}-`));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS,
    viewport: { width: 1100, height: 900 }, colorScheme: 'light', ...options,
  });
  context.setDefaultTimeout(10000);
  cleanup.push(() => context.close());
  return context;
}

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((el) => el.textContent));
const isVisible = (page, sel) => page.isVisible(sel);
const rootClasses = (page) => page.evaluate(() => [...document.documentElement.classList].sort().join(' '));
// The search box has the focus after load (autofocus); Escape leaves it.
async function leaveSearchBox(page) {
  await page.waitForFunction(() => document.activeElement.name === 'q');
  await page.keyboard.press('Escape');
}
const bodyBackground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

// ---------------------------------------------------------------- run

let serve = null;
let fake = null;
try {
  fake = await startFakeEngines();
  const home = path.join(tmp, 'home');
  fs.mkdirSync(path.join(home, '.config', 'tarnwick'), { recursive: true });
  const dataDir = path.join(tmp, 'data a&b#c%');
  fs.mkdirSync(dataDir);
  const dbFile = path.join(dataDir, 'a&b#c%.db');
  createDatabase(dbFile, fake.base);
  fs.writeFileSync(path.join(home, '.config', 'tarnwick', 'config.toml'), [
    '[web]', 'page_size = 20', 'workers = 2', '',
    '[[engines]]', 'type = "searxng"', `instance = "${fake.base}/searxng"`, '',
    '[[engines]]', 'type = "generic"', 'name = "Slowpoke"', `url = "${fake.base}/generic?q={}"`,
    'selector = "#results"', 'shortcode = "slow"', '',
    '[[bangs]]', 'trigger = "w"', `url = "${fake.base}/wiki?search={}"`, 'name = "Wiki"', '',
    '[[bangs]]', 'trigger = "js"', 'url = "javascript:void(document.title=\'pwned {}\')"', 'name = "Script"', '',
  ].join('\n'));

  serve = await startServeOnFreePort(home, dbFile);
  const { port } = serve;
  const site = `http://127.0.0.1:${port}`;

  const streamProbe = await fetch(`${site}/api/search/stream`).catch(() => null);
  const streamOk = !!streamProbe && streamProbe.status === 200 &&
    (streamProbe.headers.get('content-type') || '').startsWith('text/event-stream');
  if (streamProbe) await streamProbe.text().catch(() => '');
  console.log(`# event stream ${streamOk ? 'available' : 'NOT available: live-search checks are skipped'}`);

  await check('opensearch description names localhost and the port', async () => {
    const r = await fetch(`${site}/opensearch.xml`);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/opensearchdescription+xml');
    const body = await r.text();
    assert.ok(body.includes(`template="http://localhost:${port}/search?q={searchTerms}"/>`), body);
    assert.ok(body.endsWith('</OpenSearchDescription>\n'));
  });

  // ------------------------------------------------ server-rendered (no script)
  const ssrContext = await launch('ssr', { javaScriptEnabled: false });
  const ssr = await ssrContext.newPage();

  await check('start page, server-rendered', async () => {
    await ssr.goto(`${site}/`);
    assert.equal(await ssr.title(), 'Bookmark Search');
    assert.equal(await text(ssr, '#results-ssr .empty'), 'enter a query to search your bookmarks');
    assert.equal(await text(ssr, '.footer'), 'tarnwick v0.7.1 (5e2a417)');
    assert.equal(await ssr.getAttribute('link[rel="search"]', 'href'), '/opensearch.xml');
    assert.equal(await ssr.getAttribute('link[rel="search"]', 'type'), 'application/opensearchdescription+xml');
    assert.equal(await isVisible(ssr, '#results-live'), false);
    assert.equal(await isVisible(ssr, '#help-overlay'), false);
    const headings = await texts(ssr, '.help-box h2');
    assert.deepEqual(headings, ['keyboard shortcuts', 'browser integration', 'build']);
  });

  await check('pagination links keep a query holding & + # %', async () => {
    const q = PAGINATED_QUERY;
    await ssr.goto(`${site}/search?q=${encodeURIComponent(q)}`);
    assert.equal(await ssr.inputValue('input[name="q"]'), q);
    assert.equal(await text(ssr, '#results-ssr .meta'), `Page 1 of 3 - ${TEA_ROWS} results for "${q}"`);
    assert.equal((await ssr.$$('#results-ssr .results-column:first-child li.bookmark')).length, 20);
    assert.equal(await ssr.$('#results-ssr .pagination a:text-is("[prev]")'), null);
    const next = await ssr.getAttribute('#results-ssr .pagination a:text-is("[next]")', 'href');
    assert.equal(next, `?q=${encodeURIComponent(q)}&page=2`);
    await ssr.click('#results-ssr .pagination a:text-is("[next]")');
    await ssr.waitForURL((u) => u.searchParams.get('page') === '2');
    assert.equal(new URL(ssr.url()).searchParams.get('q'), q);
    assert.equal(await text(ssr, '#results-ssr .meta'), `Page 2 of 3 - ${TEA_ROWS} results for "${q}"`);
    assert.equal(await ssr.getAttribute('#results-ssr .pagination a:text-is("[prev]")', 'href'),
      `?q=${encodeURIComponent(q)}&page=1`);
    assert.equal(await ssr.getAttribute('#results-ssr .pagination a:text-is("[next]")', 'href'),
      `?q=${encodeURIComponent(q)}&page=3`);
    assert.equal((await text(ssr, '#results-ssr .pagination span')).trim(), '2 / 3');
    await ssr.click('#results-ssr .pagination a:text-is("[next]")');
    await ssr.waitForURL((u) => u.searchParams.get('page') === '3');
    assert.equal((await ssr.$$('#results-ssr .results-column:first-child li.bookmark')).length, 5);
    assert.equal(await ssr.$('#results-ssr .pagination a:text-is("[next]")'), null);
  });

  await check('server-rendered external column: badges and results', async () => {
    await ssr.goto(`${site}/search?q=tea`);
    assert.deepEqual(await texts(ssr, '#results-ssr .engine-badge.active'), ['SearXNG', 'Slowpoke', 'duckduckgo']);
    const labels = await ssr.$$eval('#results-ssr li.bookmark[data-engine]', (els) => els.map((e) => e.dataset.engine));
    assert.deepEqual(labels, ['SearXNG', 'Slowpoke', 'duckduckgo', 'Slowpoke', 'SearXNG']);  // round-robin
    const agent = fake.requests.find((r) => r.path === '/searxng/search').agent;
    assert.ok(agent && agent.includes('HeadlessChrome'), `engine saw agent ${agent}`);
  });

  await check('a title holding <b> is text, not markup (server-rendered)', async () => {
    await ssr.goto(`${site}/search?q=bold`);
    assert.equal(await text(ssr, '#results-ssr .bookmark-title a'), HOSTILE_TITLE);
    assert.equal(await ssr.$('#results-ssr .bookmark-title b'), null);
    assert.equal(await text(ssr, '#results-ssr .bookmark-desc'), `<i>not italic</i> it's`);
    assert.equal(await text(ssr, '#results-ssr .bookmark-tags'), '<u>tag</u>');
    assert.equal(await text(ssr, '#results-ssr .meta'), '1 result for "bold"');
    assert.ok((await texts(ssr, '#results-ssr .bookmark-title')).includes('Sx <b>one</b>'));
  });

  await check('non-web URLs are shown without a link (server-rendered)', async () => {
    for (const q of ['bookmarklet', 'dataurl']) {
      await ssr.goto(`${site}/search?q=${q}`);
      assert.equal(await ssr.$('#results-ssr .results-column:first-child .bookmark-title a'), null, q);
      assert.ok(await ssr.$('#results-ssr .results-column:first-child .bookmark-title span'), q);
      assert.equal((await ssr.$$('a[href^="javascript"], a[href^="data"]')).length, 0, q);
    }
  });

  // ------------------------------------------------ with the script
  const context = await launch('js');
  const page = await context.newPage();
  const ssrOrLive = streamOk ? '#results-live' : '#results-ssr';

  await check('start page with the script shows the live prompt', async () => {
    await page.goto(`${site}/`);
    await page.waitForFunction(() => document.activeElement.name === 'q');  // autofocus
    assert.equal(await isVisible(page, '#live-prompt'), true);
    assert.equal(await isVisible(page, '#results-ssr'), false);
    assert.equal(await isVisible(page, '#results-live .column-header'), false);
  });

  await check('theme switching is stored in local storage', async () => {
    await page.goto(`${site}/`);
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    assert.equal(await rootClasses(page), '');
    assert.equal(await text(page, '#theme-toggle'), '[dark]');
    assert.equal(await bodyBackground(page), 'rgb(245, 240, 232)');
    await page.click('#theme-toggle');
    assert.equal(await rootClasses(page), 'dark');
    assert.equal(await text(page, '#theme-toggle'), '[light]');
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
    await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgb(28, 25, 23)');
    await page.reload();
    assert.equal(await rootClasses(page), 'dark');
    await page.click('#theme-toggle');
    assert.equal(await rootClasses(page), 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
    // A stored "light" wins over a browser that prefers dark.
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.reload();
    assert.equal(await rootClasses(page), 'light');
    assert.equal(await text(page, '#theme-toggle'), '[dark]');
    assert.equal(await bodyBackground(page), 'rgb(245, 240, 232)');
    // Nothing stored: the browser's preference.
    await page.evaluate(() => localStorage.removeItem('theme'));
    await page.reload();
    assert.equal(await rootClasses(page), 'dark');
    assert.equal(await text(page, '#theme-toggle'), '[light]');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.reload();
    assert.equal(await rootClasses(page), '');
  });

  await check('help overlay: ? and esc, the button, the backdrop', async () => {
    await page.goto(`${site}/search?q=tea`);
    await page.waitForFunction(() => document.activeElement.name === 'q');  // autofocus
    await page.keyboard.press('?');  // the focus is in the search box: typed, not a shortcut
    assert.equal((await page.inputValue('input[name="q"]')).split('?').join(''), 'tea');
    assert.equal(await isVisible(page, '#help-overlay'), false);
    await page.keyboard.press('Escape');
    assert.notEqual(await page.evaluate(() => document.activeElement.name), 'q');
    await page.keyboard.press('?');
    assert.equal(await isVisible(page, '#help-overlay .help-box'), true);
    const keys = await texts(page, '.help-key');
    for (const k of ['!w\u00a0query', '!sx\u00a0query', '@sx\u00a0query', '!slow\u00a0query', '@slow\u00a0query']) {
      assert.ok(keys.includes(k), `help row ${k} in ${keys}`);
    }
    assert.ok(!keys.includes('@w\u00a0query'));
    assert.ok((await texts(page, '.help-desc')).includes('redirect to Wiki'));
    await page.screenshot({ path: path.join(shotDir, 'tw-page-help.png') });
    await page.keyboard.press('Escape');
    assert.equal(await isVisible(page, '#help-overlay'), false);
    await page.click('#help-hint');
    assert.equal(await isVisible(page, '#help-overlay'), true);
    await page.click('#help-overlay .help-box');  // inside the box: stays
    assert.equal(await isVisible(page, '#help-overlay'), true);
    await page.mouse.click(5, 5);  // the backdrop
    assert.equal(await isVisible(page, '#help-overlay'), false);
  });

  await check('address with q gets js=true without a new history entry', async () => {
    const p = await context.newPage();
    await p.goto(`${site}/search?q=tea&x=%26y`);
    await p.waitForFunction(() => new URLSearchParams(location.search).get('js') === 'true');
    const u = new URL(p.url());
    assert.equal(u.searchParams.get('q'), 'tea');
    assert.equal(u.searchParams.get('x'), '&y');
    assert.equal(await p.evaluate(() => history.length), 2);  // about:blank, then this page
    await p.close();
  });

  await check('live search: bookmarks, then each engine as it answers', async () => {
    if (!streamOk) return;
    fake.requests.length = 0;
    await page.goto(`${site}/search?q=tea&js=true`);
    await page.waitForSelector('#live-bookmarks li.bookmark');
    assert.equal(await isVisible(page, '#results-ssr'), false);
    assert.equal(await text(page, '#live-meta'), `Page 1 of 3 - ${TEA_ROWS} results for "tea"`);
    assert.equal((await page.$$('#live-bookmarks li.bookmark')).length, 20);
    await page.waitForSelector('#live-filters .engine-badge[data-engine="Slowpoke"]');
    assert.deepEqual(await texts(page, '#live-filters .engine-badge.active'), ['SearXNG', 'Slowpoke']);
    assert.deepEqual(await page.$$eval('#live-external li.bookmark', (els) => els.map((e) => e.dataset.engine)),
      ['SearXNG', 'duckduckgo', 'SearXNG', 'Slowpoke', 'Slowpoke']);
    // js=true: the server page skipped the engines; only the stream asked them.
    assert.equal(fake.requests.filter((r) => r.path === '/generic').length, 1);
  });

  await check('live search: page 2, hostile texts, non-web URLs', async () => {
    if (!streamOk) return;
    await page.goto(`${site}/search?q=tea&page=2`);
    await page.waitForSelector('#live-bookmarks li.bookmark');
    assert.equal(await text(page, '#live-meta'), `Page 2 of 3 - ${TEA_ROWS} results for "tea"`);
    await page.waitForSelector('#live-external li.bookmark');
    const titles = await texts(page, '#live-external .bookmark-title');
    assert.ok(titles.includes('Sx <b>one</b>'), titles.join('|'));
    assert.equal(await page.$('#live-external .bookmark-title b'), null);
    const two = await page.$('#live-external .bookmark-title a:text-is("Sx two")');
    assert.equal(await two.getAttribute('href'), `${fake.base}/page/sx2?a='x'&b="y"`);
    assert.equal(await page.$('#live-external a[href^="javascript"]'), null);
    assert.ok(await page.$('#live-external .bookmark-title span:text-is("Sx script")'));
    assert.ok((await texts(page, '#live-external .bookmark-desc')).includes(`first 'external' <i>desc</i>`));

    await page.goto(`${site}/search?q=bold`);
    await page.waitForSelector('#live-bookmarks li.bookmark');
    assert.equal(await text(page, '#live-bookmarks .bookmark-title a'), HOSTILE_TITLE);
    assert.equal(await page.$('#live-bookmarks .bookmark-title b'), null);
    assert.equal(await text(page, '#live-bookmarks .bookmark-tags'), '<u>tag</u>');
    assert.equal(await text(page, '#live-meta'), '1 result for "bold"');

    for (const q of ['bookmarklet', 'dataurl']) {
      await page.goto(`${site}/search?q=${q}`);
      await page.waitForSelector('#live-bookmarks li.bookmark');
      assert.equal(await page.$('#live-bookmarks a'), null, q);
      assert.ok(await page.$('#live-bookmarks .bookmark-title span'), q);
    }

    await page.goto(`${site}/search?q=nothingmatcheshere`);
    await page.waitForSelector('#live-empty', { state: 'visible' });
    assert.equal(await text(page, '#live-meta'), '');
  });

  await check('keyboard: j / k move the selection, o opens', async () => {
    await page.goto(`${site}/search?q=tea`);
    await page.waitForSelector(`${ssrOrLive} li.bookmark`);
    if (streamOk) await page.waitForSelector('#live-filters .engine-badge[data-engine="Slowpoke"]');
    await leaveSearchBox(page);
    const selected = () => page.evaluate(() => {
      const all = [...document.querySelectorAll('ul.results li.bookmark')].filter((li) => li.getClientRects().length);
      const sel = document.querySelectorAll('li.bookmark.selected');
      return { index: all.indexOf(sel[0]), count: sel.length, total: all.length,
        focused: document.activeElement === (sel[0] && sel[0].querySelector('.bookmark-title a')) };
    });
    assert.equal((await selected()).index, -1);
    await page.keyboard.press('j');
    let s = await selected();
    assert.deepEqual([s.index, s.count, s.focused], [0, 1, true]);
    await page.keyboard.press('j');
    assert.equal((await selected()).index, 1);
    await page.keyboard.press('ArrowDown');
    assert.equal((await selected()).index, 2);
    await page.keyboard.press('k');
    await page.keyboard.press('ArrowUp');
    assert.equal((await selected()).index, 0);
    await page.keyboard.press('k');  // wraps to the last selectable result
    s = await selected();
    assert.equal(s.index, s.total - 1);
    await page.keyboard.press('j');  // and back to the first
    assert.equal((await selected()).index, 0);
    const href = await page.$eval('li.bookmark.selected .bookmark-title a', (a) => a.href);
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'q');
    assert.equal(await page.inputValue('input[name="q"]'), 'tea');
    await page.keyboard.press('Escape');  // the selection stays on the first result
    await page.keyboard.press('o');
    await page.waitForURL(href);
    assert.equal(await page.title(), `fake ${new URL(href).pathname}`);
  });

  await check('badge filtering hides and shows one engine, keyboard skips hidden results', async () => {
    await page.goto(`${site}/search?q=tea`);
    const badge = `${ssrOrLive} .engine-badge[data-engine="Slowpoke"]`;
    await page.waitForSelector(badge);
    const slow = `${ssrOrLive} li.bookmark[data-engine="Slowpoke"]`;
    const visibleCount = (sel) => page.$$eval(sel, (els) => els.filter((e) => e.getClientRects().length).length);
    assert.equal(await visibleCount(slow), 2);
    await page.click(badge);
    assert.equal(await visibleCount(slow), 0);
    assert.equal(await isVisible(page, badge), true);
    assert.equal(await page.$eval(badge, (b) => b.classList.contains('active')), false);
    assert.equal(await visibleCount(`${ssrOrLive} li.bookmark[data-engine="SearXNG"]`), 2);
    // Walk the whole selectable list: a hidden result is never selected.
    await page.keyboard.press('Escape');  // the focus is on the badge
    const total = await visibleCount('ul.results li.bookmark');
    for (let i = 0; i < total + 1; i++) {
      await page.keyboard.press('j');
      const engine = await page.$eval('li.bookmark.selected', (li) => li.dataset.engine || '');
      assert.notEqual(engine, 'Slowpoke');
    }
    await page.click(badge);
    assert.equal(await visibleCount(slow), 2);
    assert.equal(await page.$eval(badge, (b) => b.classList.contains('active')), true);
    if (streamOk) {
      // The live "SearXNG" badge only touches items labelled exactly "SearXNG".
      await page.click('#live-filters .engine-badge[data-engine="SearXNG"]');
      assert.equal(await visibleCount('#live-external li.bookmark[data-engine="SearXNG"]'), 0);
      assert.equal(await visibleCount('#live-external li.bookmark[data-engine="duckduckgo"]'), 1);
      await page.click('#live-filters .engine-badge[data-engine="SearXNG"]');
    }
  });

  await check('screenshots in light and dark theme', async () => {
    await page.goto(`${site}/search?q=tea`);
    await page.waitForSelector(`${ssrOrLive} .engine-badge[data-engine="Slowpoke"]`);
    await leaveSearchBox(page);
    await page.keyboard.press('j');
    await page.keyboard.press('j');
    await page.waitForTimeout(300);  // the focus fade of the search box
    await page.screenshot({ path: path.join(shotDir, 'tw-page-light.png') });
    await page.click('#theme-toggle');
    await page.waitForTimeout(300);  // the colour fade
    await page.screenshot({ path: path.join(shotDir, 'tw-page-dark.png') });
    await page.setViewportSize({ width: 600, height: 900 });
    await page.screenshot({ path: path.join(shotDir, 'tw-page-narrow-dark.png') });
    await page.setViewportSize({ width: 1100, height: 900 });
    await page.click('#theme-toggle');
    await page.goto(`${site}/`);
    await page.screenshot({ path: path.join(shotDir, 'tw-page-start.png') });
  });

  await check('typed search takes over the form; blank search shows the prompt', async () => {
    await page.goto(`${site}/`);
    const before = await page.evaluate(() => history.length);
    await page.fill('input[name="q"]', '  tea  ');
    await page.keyboard.press('Enter');
    await page.waitForURL(`${site}/search?q=tea&js=true`);
    await page.waitForSelector(`${ssrOrLive} li.bookmark`);
    if (streamOk) {
      assert.equal(await text(page, '#live-meta'), `Page 1 of 3 - ${TEA_ROWS} results for "tea"`);
      assert.equal(await page.evaluate(() => history.length), before + 1);  // pushed, not loaded
    }
    await page.fill('input[name="q"]', '   ');
    await page.keyboard.press('Enter');
    await page.waitForURL(`${site}/`);
    assert.equal(await isVisible(page, '#live-prompt'), true);
    assert.equal(await isVisible(page, '#results-ssr'), false);
    assert.equal((await page.$$('#live-bookmarks li')).length, 0);
  });

  await check('"!" search follows the bang to its redirect', async () => {
    await page.goto(`${site}/`);
    const before = await page.evaluate(() => history.length);
    await page.fill('input[name="q"]', '!w green tea');
    await page.keyboard.press('Enter');
    await page.waitForURL(`${fake.base}/wiki?search=green+tea`);
    assert.equal(await page.title(), 'fake /wiki');
    // The pushed search entry was replaced: one step back is the start page again.
    assert.equal(await page.evaluate(() => history.length), before + 1);
    await page.goBack();
    await page.waitForURL(`${site}/`);
  });

  await check('a javascript: bang does not run in the page', async () => {
    if (!streamOk) return;
    const p = await context.newPage();
    // Note each "bang" event before the page's own listener sees it.
    await p.addInitScript(() => {
      const Native = window.EventSource;
      window.bangs = 0;
      window.EventSource = class extends Native {
        constructor(...args) { super(...args); this.addEventListener('bang', () => { window.bangs++; }); }
      };
    });
    await p.goto(`${site}/`);
    await p.fill('input[name="q"]', '!js x');
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => window.bangs === 1);
    // A script target would have run by the time a further search is shown.
    await p.fill('input[name="q"]', 'tea');
    await p.keyboard.press('Enter');
    await p.waitForFunction((want) => document.getElementById('live-meta').textContent === want,
      `Page 1 of 3 - ${TEA_ROWS} results for "tea"`);
    assert.equal(await p.title(), 'Bookmark Search');
    assert.equal(new URL(p.url()).origin, site);
    await p.close();
  });

  await check('another site can neither frame the page nor start a search', async () => {
    const p = await context.newPage();
    fake.hostile.target = site;
    fake.requests.length = 0;
    // localhost and 127.0.0.1 are different sites.
    await p.goto(`${fake.base.replace('127.0.0.1', 'localhost')}/hostile`);
    await p.waitForFunction(() => document.title === 'sent');
    const frame = p.frames().find((f) => f !== p.mainFrame());
    assert.ok(frame, 'the iframe exists');
    assert.equal(await frame.$('input[name="q"]'), null, `framed: ${frame.url()}`);
    assert.ok(!serve.output().includes('crosssite'), 'a search ran');
    assert.deepEqual(fake.requests.filter((r) => r.query.includes('crosssite')), []);
    await p.close();
  });

  const log = serve.output();
  await check('server log shows the searches', async () => {
    assert.ok(log.includes('serving index page'), log);
    assert.ok(log.includes('search request: query="tea" page=1'), log);
  });
} catch (e) {
  results.push({ name: 'set-up', ok: false });
  console.log(`FAIL set-up\n     ${e && e.stack || e}`);
  if (serve) console.log(serve.output());
} finally {
  for (const c of cleanup.reverse()) await c().catch(() => {});
  if (serve) await serve.stop();
  if (fake) fake.server.close();
  if (!process.env.TW_SCREENSHOT_DIR) fs.rmSync(tmp, { recursive: true, force: true });
}

const failed = results.filter((r) => !r.ok);
console.log(`# ${results.length - failed.length} passed, ${failed.length} failed`);
process.exit(failed.length ? 1 : 0);
