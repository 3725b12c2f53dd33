// The search page in a headless browser: the real `tarnwick serve` over a
// database with hostile titles, and fake engines on loopback. The same cases run
// in Chromium and in Firefox (browsers.mjs):
//
//   TARNWICK_BIN=build/tarnwick node tests/e2e/page.test.mjs chromium|firefox
//
// Screenshots go to $TW_SCREENSHOT_DIR (default: the temp dir of the run, kept
// only when that variable is set).
import { spawn, execFileSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { openDriver } from './browsers.mjs';

const BIN = path.resolve(process.env.TARNWICK_BIN || new URL('../../build/tarnwick', import.meta.url).pathname);
const BROWSER = process.argv[2] || 'chromium';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `tw-page-${BROWSER}-`));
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

// Fake engines: a SearXNG instance answering at once and a slow scraped page,
// which holds a query holding "hang" until `release()`.
function startFakeEngines() {
  const requests = [];
  const hostile = { target: '' };  // the tarnwick address that /hostile drives
  const held = [];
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
      const answer = () => {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(`<html><body><div id="results"><a href="${base}/page/g1">Generic first</a>` +
          `<a href="${base}/page/g2">Generic second</a></div></body></html>`);
      };
      if ((u.searchParams.get('q') || '').includes('hang')) held.push(answer);
      else setTimeout(answer, 400);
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
    release: () => { for (const answer of held.splice(0)) answer(); },
  })));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// A TCP relay in front of serve that can break the event streams passing
// through it, as a restarted server or a lost connection does; it keeps
// accepting new connections, so a browser that reconnects gets a new stream.
function startRelay(targetPort) {
  const streams = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    const pair = { client, upstream };
    client.on('data', (d) => {
      if (d.toString('latin1').includes('GET /api/search/stream')) streams.add(pair);
      upstream.write(d);
    });
    upstream.pipe(client);
    const end = () => { client.destroy(); upstream.destroy(); streams.delete(pair); };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, base: `http://127.0.0.1:${server.address().port}`,
    cut: () => { for (const { client, upstream } of streams) { client.destroy(); upstream.destroy(); } streams.clear(); },
  })));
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

const rootClasses = (page) => page.evaluate(() => [...document.documentElement.classList].sort().join(' '));
// The search box has the focus after load (autofocus); Escape leaves it.
async function leaveSearchBox(page) {
  await page.waitForFunction(() => document.activeElement.name === 'q');
  await page.press('Escape');
}
const bodyBackground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));  // for the eye only, never a sync
const shot = (name) => path.join(shotDir, `tw-page-${BROWSER}-${name}.png`);
const LIGHT_BG = 'rgb(245, 240, 232)';
const DARK_BG = 'rgb(28, 25, 23)';

// Notes, at the document's `load`, the body's colour and the animations then
// running on the root or the body (a theme set late fades in from the default).
function noteThemeAtLoad() {
  window.addEventListener('load', () => {
    const targets = [document.documentElement, document.body];
    window.atLoad = {
      background: getComputedStyle(document.body).backgroundColor,
      fading: document.getAnimations().filter((a) => a.effect && targets.includes(a.effect.target))
        .map((a) => `${a.effect.target.tagName} ${a.transitionProperty || a.animationName || ''}`),
    };
  });
}

// Notes every event stream of the page and, after the page's own handlers have
// run, the state each stream is left in by an error.
function noteStreams() {
  const Native = window.EventSource;
  window.streams = [];
  window.EventSource = class extends Native {
    constructor(...args) {
      super(...args);
      const note = { stateAfterError: null };
      window.streams.push(note);
      this.addEventListener('error', () => {
        setTimeout(() => { note.stateAfterError = this.readyState; }, 0);
      });
    }
  };
}

// ---------------------------------------------------------------- run

let serve = null;
let fake = null;
let relay = null;
try {
  const driver = await openDriver(BROWSER, tmp, cleanup);
  console.log(`# browser: ${BROWSER}`);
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
    'selector = "#results"', 'shortcode = "slow"', 'timeout_secs = 60', '',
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
  const ssrContext = await driver.launch('ssr', { javaScript: false });
  const ssr = await ssrContext.newPage();

  await check('start page, server-rendered', async () => {
    await ssr.goto(`${site}/`);
    assert.equal(await ssr.title(), 'Bookmark Search');
    assert.equal(await ssr.text('#results-ssr .empty'), 'enter a query to search your bookmarks');
    assert.equal(await ssr.text('.footer'), 'tarnwick v0.7.1 (5e2a417)');
    assert.equal(await ssr.attr('link[rel="search"]', 'href'), '/opensearch.xml');
    assert.equal(await ssr.attr('link[rel="search"]', 'type'), 'application/opensearchdescription+xml');
    assert.equal(await ssr.isVisible('#results-live'), false);
    assert.equal(await ssr.isVisible('#help-overlay'), false);
    const headings = await ssr.texts('.help-box h2');
    assert.deepEqual(headings, ['keyboard shortcuts', 'browser integration', 'build']);
  });

  await check('pagination links keep a query holding & + # %', async () => {
    const q = PAGINATED_QUERY;
    await ssr.goto(`${site}/search?q=${encodeURIComponent(q)}`);
    assert.equal(await ssr.inputValue('input[name="q"]'), q);
    assert.equal(await ssr.text('#results-ssr .meta'), `Page 1 of 3 - ${TEA_ROWS} results for "${q}"`);
    assert.equal(await ssr.count('#results-ssr .results-column:first-child li.bookmark'), 20);
    const pager = '#results-ssr .pagination a';
    assert.equal(await ssr.attrOfText(pager, '[prev]', 'href'), null);
    const next = await ssr.attrOfText(pager, '[next]', 'href');
    assert.equal(next, `?q=${encodeURIComponent(q)}&page=2`);
    await ssr.followLink(pager, '[next]');
    await ssr.waitForURL((u) => u.searchParams.get('page') === '2');
    assert.equal(new URL(ssr.url()).searchParams.get('q'), q);
    assert.equal(await ssr.text('#results-ssr .meta'), `Page 2 of 3 - ${TEA_ROWS} results for "${q}"`);
    assert.equal(await ssr.attrOfText(pager, '[prev]', 'href'),
      `?q=${encodeURIComponent(q)}&page=1`);
    assert.equal(await ssr.attrOfText(pager, '[next]', 'href'),
      `?q=${encodeURIComponent(q)}&page=3`);
    assert.equal((await ssr.text('#results-ssr .pagination span')).trim(), '2 / 3');
    await ssr.followLink(pager, '[next]');
    await ssr.waitForURL((u) => u.searchParams.get('page') === '3');
    assert.equal(await ssr.count('#results-ssr .results-column:first-child li.bookmark'), 5);
    assert.equal(await ssr.attrOfText(pager, '[next]', 'href'), null);
  });

  await check('server-rendered external column: badges and results', async () => {
    await ssr.goto(`${site}/search?q=tea`);
    assert.deepEqual(await ssr.texts('#results-ssr .engine-badge.active'), ['SearXNG', 'Slowpoke', 'duckduckgo']);
    const labels = await ssr.evaluate(() =>
      [...document.querySelectorAll('#results-ssr li.bookmark[data-engine]')].map((e) => e.dataset.engine));
    assert.deepEqual(labels, ['SearXNG', 'Slowpoke', 'duckduckgo', 'Slowpoke', 'SearXNG']);  // round-robin
    const agent = fake.requests.find((r) => r.path === '/searxng/search').agent;
    assert.ok(agent && agent.includes(driver.agentMark), `engine saw agent ${agent}`);
  });

  await check('a title holding <b> is text, not markup (server-rendered)', async () => {
    await ssr.goto(`${site}/search?q=bold`);
    assert.equal(await ssr.text('#results-ssr .bookmark-title a'), HOSTILE_TITLE);
    assert.equal(await ssr.exists('#results-ssr .bookmark-title b'), false);
    assert.equal(await ssr.text('#results-ssr .bookmark-desc'), `<i>not italic</i> it's`);
    assert.equal(await ssr.text('#results-ssr .bookmark-tags'), '<u>tag</u>');
    assert.equal(await ssr.text('#results-ssr .meta'), '1 result for "bold"');
    assert.ok((await ssr.texts('#results-ssr .bookmark-title')).includes('Sx <b>one</b>'));
  });

  await check('non-web URLs are shown without a link (server-rendered)', async () => {
    for (const q of ['bookmarklet', 'dataurl']) {
      await ssr.goto(`${site}/search?q=${q}`);
      assert.equal(await ssr.exists('#results-ssr .results-column:first-child .bookmark-title a'), false, q);
      assert.ok(await ssr.exists('#results-ssr .results-column:first-child .bookmark-title span'), q);
      assert.equal(await ssr.count('a[href^="javascript"], a[href^="data"]'), 0, q);
    }
  });

  // ------------------------------------------------ with the script
  const [context, darkContext] = await Promise.all([
    driver.launch('js'), driver.launch('dark', { colorScheme: 'dark' })]);
  const page = await context.newPage();
  const ssrOrLive = streamOk ? '#results-live' : '#results-ssr';

  await check('start page with the script shows the live prompt', async () => {
    await page.goto(`${site}/`);
    await page.waitForFunction(() => document.activeElement.name === 'q');  // autofocus
    assert.equal(await page.isVisible('#live-prompt'), true);
    assert.equal(await page.isVisible('#results-ssr'), false);
    assert.equal(await page.isVisible('#results-live .column-header'), false);
  });

  await check('theme switching is stored in local storage', async () => {
    await page.goto(`${site}/`);
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    assert.equal(await rootClasses(page), '');
    assert.equal(await page.text('#theme-toggle'), '[dark]');
    assert.equal(await bodyBackground(page), 'rgb(245, 240, 232)');
    await page.click('#theme-toggle');
    assert.equal(await rootClasses(page), 'dark');
    assert.equal(await page.text('#theme-toggle'), '[light]');
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
    await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgb(28, 25, 23)');
    await page.reload();
    assert.equal(await rootClasses(page), 'dark');
    await page.click('#theme-toggle');
    assert.equal(await rootClasses(page), 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
    await page.evaluate(() => localStorage.removeItem('theme'));
    // A browser that prefers dark: nothing stored gives dark, a stored "light" wins.
    const dark = await darkContext.newPage();
    await dark.goto(`${site}/`);
    assert.equal(await rootClasses(dark), 'dark');
    assert.equal(await dark.text('#theme-toggle'), '[light]');
    assert.equal(await bodyBackground(dark), DARK_BG);
    await dark.evaluate(() => localStorage.setItem('theme', 'light'));
    await dark.reload();
    assert.equal(await rootClasses(dark), 'light');
    assert.equal(await dark.text('#theme-toggle'), '[dark]');
    await dark.waitForFunction((want) => getComputedStyle(document.body).backgroundColor === want, LIGHT_BG);
    await dark.evaluate(() => localStorage.removeItem('theme'));
    await dark.close();
  });

  await check('a stored theme is there from the first paint: no fade at load', async () => {
    // Each search from the browser's search bar is a page load: the stored theme
    // must not fade in from the browser's preference on every one.
    for (const [ctx, stored, want] of [[context, 'dark', DARK_BG], [darkContext, 'light', LIGHT_BG]]) {
      const p = await ctx.newPage();
      await p.addInitScript(noteThemeAtLoad);
      await p.goto(`${site}/`);
      await p.evaluate((t) => localStorage.setItem('theme', t), stored);
      for (const address of [`${site}/`, `${site}/search?q=tea`]) {
        await p.goto(address);
        await p.waitForFunction(() => window.atLoad);
        assert.deepEqual(await p.evaluate(() => window.atLoad), { background: want, fading: [] },
          `stored ${stored} at ${address}`);
        assert.equal(await rootClasses(p), stored);
      }
      await p.evaluate(() => localStorage.removeItem('theme'));
      await p.close();
    }
  });

  await check('help overlay: ? and esc, the button, the backdrop', async () => {
    await page.goto(`${site}/search?q=tea`);
    await page.waitForFunction(() => document.activeElement.name === 'q');  // autofocus
    await page.press('?');  // the focus is in the search box: typed, not a shortcut
    assert.equal((await page.inputValue('input[name="q"]')).split('?').join(''), 'tea');
    assert.equal(await page.isVisible('#help-overlay'), false);
    await page.press('Escape');
    assert.notEqual(await page.evaluate(() => document.activeElement.name), 'q');
    await page.press('?');
    assert.equal(await page.isVisible('#help-overlay .help-box'), true);
    const keys = await page.texts('.help-key');
    for (const k of ['!w\u00a0query', '!sx\u00a0query', '@sx\u00a0query', '!slow\u00a0query', '@slow\u00a0query']) {
      assert.ok(keys.includes(k), `help row ${k} in ${keys}`);
    }
    assert.ok(!keys.includes('@w\u00a0query'));
    assert.ok((await page.texts('.help-desc')).includes('redirect to Wiki'));
    await page.screenshot(shot('help'));
    await page.press('Escape');
    assert.equal(await page.isVisible('#help-overlay'), false);
    await page.click('#help-hint');
    assert.equal(await page.isVisible('#help-overlay'), true);
    await page.click('#help-overlay .help-box');  // inside the box: stays
    assert.equal(await page.isVisible('#help-overlay'), true);
    await page.mouseClick(5, 5);  // the backdrop
    assert.equal(await page.isVisible('#help-overlay'), false);
  });

  await check('the search box takes the focus with the caret after the query', async () => {
    await page.goto(`${site}/search?q=tea`);
    await page.waitForFunction(() => document.activeElement.name === 'q');  // autofocus
    const caret = () => page.evaluate(() => {
      const box = document.activeElement;
      return box.name === 'q' ? [box.selectionStart, box.selectionEnd] : null;
    });
    assert.deepEqual(await caret(), [3, 3]);
    await page.type('s');  // typing refines the query
    assert.equal(await page.inputValue('input[name="q"]'), 'teas');
    // "/" from elsewhere on the page puts it at the end too.
    await page.evaluate(() => document.activeElement.setSelectionRange(0, 0));
    await page.press('Escape');
    await page.press('/');
    assert.deepEqual(await caret(), [4, 4]);
  });

  await check('address with q gets js=true without a new history entry', async () => {
    const p = await context.newPage();
    await p.goto(`${site}/`);
    const before = await p.evaluate(() => history.length);
    await p.goto(`${site}/search?q=tea&x=%26y`);
    await p.waitForFunction(() => new URLSearchParams(location.search).get('js') === 'true');
    const u = new URL(p.url());
    assert.equal(u.searchParams.get('q'), 'tea');
    assert.equal(u.searchParams.get('x'), '&y');
    assert.equal(await p.evaluate(() => history.length), before + 1);  // the load's own entry only
    await p.close();
  });

  await check('live search: bookmarks, then each engine as it answers', async () => {
    if (!streamOk) return;
    fake.requests.length = 0;
    await page.goto(`${site}/search?q=tea&js=true`);
    await page.waitForSelector('#live-bookmarks li.bookmark');
    assert.equal(await page.isVisible('#results-ssr'), false);
    assert.equal(await page.text('#live-meta'), `Page 1 of 3 - ${TEA_ROWS} results for "tea"`);
    assert.equal(await page.count('#live-bookmarks li.bookmark'), 20);
    await page.waitForSelector('#live-filters .engine-badge[data-engine="Slowpoke"]');
    assert.deepEqual(await page.texts('#live-filters .engine-badge.active'), ['SearXNG', 'Slowpoke']);
    assert.deepEqual(await page.$$eval('#live-external li.bookmark', (els) => els.map((e) => e.dataset.engine)),
      ['SearXNG', 'duckduckgo', 'SearXNG', 'Slowpoke', 'Slowpoke']);
    // js=true: the server page skipped the engines; only the stream asked them.
    assert.equal(fake.requests.filter((r) => r.path === '/generic').length, 1);
  });

  await check('live search: page 2, hostile texts, non-web URLs', async () => {
    if (!streamOk) return;
    await page.goto(`${site}/search?q=tea&page=2`);
    await page.waitForSelector('#live-bookmarks li.bookmark');
    assert.equal(await page.text('#live-meta'), `Page 2 of 3 - ${TEA_ROWS} results for "tea"`);
    await page.waitForSelector('#live-external li.bookmark');
    const titles = await page.texts('#live-external .bookmark-title');
    assert.ok(titles.includes('Sx <b>one</b>'), titles.join('|'));
    assert.equal(await page.exists('#live-external .bookmark-title b'), false);
    assert.equal(await page.attrOfText('#live-external .bookmark-title a', 'Sx two', 'href'),
      `${fake.base}/page/sx2?a='x'&b="y"`);
    assert.equal(await page.exists('#live-external a[href^="javascript"]'), false);
    assert.ok((await page.texts('#live-external .bookmark-title span')).includes('Sx script'));
    assert.ok((await page.texts('#live-external .bookmark-desc')).includes(`first 'external' <i>desc</i>`));

    await page.goto(`${site}/search?q=bold`);
    await page.waitForSelector('#live-bookmarks li.bookmark');
    assert.equal(await page.text('#live-bookmarks .bookmark-title a'), HOSTILE_TITLE);
    assert.equal(await page.exists('#live-bookmarks .bookmark-title b'), false);
    assert.equal(await page.text('#live-bookmarks .bookmark-tags'), '<u>tag</u>');
    assert.equal(await page.text('#live-meta'), '1 result for "bold"');

    for (const q of ['bookmarklet', 'dataurl']) {
      await page.goto(`${site}/search?q=${q}`);
      await page.waitForSelector('#live-bookmarks li.bookmark');
      assert.equal(await page.exists('#live-bookmarks a'), false, q);
      assert.ok(await page.exists('#live-bookmarks .bookmark-title span'), q);
    }

    await page.goto(`${site}/search?q=nothingmatcheshere`);
    await page.waitForSelector('#live-empty', { visible: true });
    assert.equal(await page.text('#live-meta'), '');
  });

  await check('a broken event stream is not reopened: no result is shown twice', async () => {
    if (!streamOk) return;
    relay = await startRelay(port);
    const p = await context.newPage();
    await p.addInitScript(noteStreams);
    // SearXNG answers at once; Slowpoke holds "hang", so the stream stays open.
    await p.goto(`${relay.base}/search?q=${encodeURIComponent('tea hang')}&js=true`);
    await p.waitForSelector('#live-external li.bookmark');
    const shown = await p.texts('#live-external .bookmark-url');
    assert.equal(shown.length, 3);
    relay.cut();  // as a restarted server does; the relay takes new connections at once
    await p.waitForFunction(() => window.streams.length === 1 && window.streams[0].stateAfterError !== null);
    assert.equal(await p.evaluate(() => window.streams[0].stateAfterError), 2, 'the page closes the stream');
    fake.release();
    assert.deepEqual(await p.texts('#live-external .bookmark-url'), shown);
    assert.equal(await p.isVisible('#results-live'), true);
    // The page goes on working: the next search gets a stream of its own.
    await p.fill('input[name="q"]', 'tea');
    await p.press('Enter');
    await p.waitForFunction((want) => document.getElementById('live-meta').textContent === want,
      `Page 1 of 3 - ${TEA_ROWS} results for "tea"`);
    assert.equal(await p.evaluate(() => window.streams.length), 2);
    await p.close();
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
    await page.press('j');
    let s = await selected();
    assert.deepEqual([s.index, s.count, s.focused], [0, 1, true]);
    await page.press('j');
    assert.equal((await selected()).index, 1);
    await page.press('ArrowDown');
    assert.equal((await selected()).index, 2);
    await page.press('k');
    await page.press('ArrowUp');
    assert.equal((await selected()).index, 0);
    await page.press('k');  // wraps to the last selectable result
    s = await selected();
    assert.equal(s.index, s.total - 1);
    await page.press('j');  // and back to the first
    assert.equal((await selected()).index, 0);
    const href = await page.$eval('li.bookmark.selected .bookmark-title a', (a) => a.href);
    await page.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'q');
    assert.equal(await page.inputValue('input[name="q"]'), 'tea');
    await page.press('Escape');  // the selection stays on the first result
    await page.press('o');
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
    assert.equal(await page.isVisible(badge), true);
    assert.equal(await page.$eval(badge, (b) => b.classList.contains('active')), false);
    assert.equal(await visibleCount(`${ssrOrLive} li.bookmark[data-engine="SearXNG"]`), 2);
    // Walk the whole selectable list: a hidden result is never selected.
    await page.press('Escape');  // the focus is on the badge
    const total = await visibleCount('ul.results li.bookmark');
    for (let i = 0; i < total + 1; i++) {
      await page.press('j');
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

  await check('Enter on a focused badge or button is its own, not "open the selected result"', async () => {
    await page.goto(`${site}/search?q=tea`);
    const badge = `${ssrOrLive} .engine-badge[data-engine="Slowpoke"]`;
    await page.waitForSelector(badge);
    await leaveSearchBox(page);
    await page.press('j');  // a result is selected
    const address = await page.evaluate(() => location.href);
    // The activation may come after the key press returns: wait for its effect.
    const active = (want) => page.waitForFunction(([sel, on]) =>
      document.querySelector(sel).classList.contains('active') === on, [badge, want]);
    await page.evaluate((sel) => document.querySelector(sel).focus(), badge);
    await page.press('Enter');
    await active(false);
    await page.press('Enter');
    await active(true);
    await page.evaluate(() => document.getElementById('help-hint').focus());
    await page.press('Enter');
    await page.waitForFunction(() => document.getElementById('help-overlay').classList.contains('show'));
    await page.press('Escape');
    assert.equal(await page.isVisible('#help-overlay'), false);
    assert.equal(await page.evaluate(() => location.href), address);
    // With the focus on the page itself, Enter opens the selected result.
    const href = await page.$eval('li.bookmark.selected .bookmark-title a', (a) => a.href);
    await page.evaluate(() => document.activeElement.blur());
    await page.press('Enter');
    await page.waitForURL(href);
    // On another result's link it follows that link.
    await page.goto(`${site}/search?q=tea`);
    await page.waitForSelector(badge);
    await leaveSearchBox(page);
    await page.press('j');
    const other = await page.evaluate((sel) => {
      const a = document.querySelector(sel);
      a.focus();
      return a.href;
    }, `${ssrOrLive} li.bookmark:not(.selected) .bookmark-title a`);
    assert.notEqual(other, href);
    await page.press('Enter');
    await page.waitForURL(other);
  });

  await check('screenshots in light and dark theme', async () => {
    await page.goto(`${site}/search?q=tea`);
    await page.waitForSelector(`${ssrOrLive} .engine-badge[data-engine="Slowpoke"]`);
    await leaveSearchBox(page);
    await page.press('j');
    await page.press('j');
    await pause(300);  // the focus fade of the search box
    await page.screenshot(shot('light'));
    await page.click('#theme-toggle');
    await pause(300);  // the colour fade
    await page.screenshot(shot('dark'));
    await page.setViewport(600, 900);
    await page.screenshot(shot('narrow-dark'));
    await page.setViewport(1100, 900);
    await page.click('#theme-toggle');
    await page.goto(`${site}/`);
    await page.screenshot(shot('start'));
  });

  await check('typed search takes over the form; blank search shows the prompt', async () => {
    await page.goto(`${site}/`);
    const before = await page.evaluate(() => history.length);
    await page.fill('input[name="q"]', '  tea  ');
    await page.press('Enter');
    await page.waitForURL(`${site}/search?q=tea&js=true`);
    await page.waitForSelector(`${ssrOrLive} li.bookmark`);
    if (streamOk) {
      assert.equal(await page.text('#live-meta'), `Page 1 of 3 - ${TEA_ROWS} results for "tea"`);
      assert.equal(await page.evaluate(() => history.length), before + 1);  // pushed, not loaded
    }
    await page.fill('input[name="q"]', '   ');
    await page.press('Enter');
    await page.waitForURL(`${site}/`);
    assert.equal(await page.isVisible('#live-prompt'), true);
    assert.equal(await page.isVisible('#results-ssr'), false);
    assert.equal(await page.count('#live-bookmarks li'), 0);
  });

  await check('"!" search follows the bang to its redirect', async () => {
    // A page of its own: Firefox may bring the start page back from its cache, and
    // puppeteer does not follow such a page to a further goto.
    const p = await context.newPage();
    await p.goto(`${site}/`);
    const before = await p.evaluate(() => history.length);
    await p.fill('input[name="q"]', '!w green tea');
    await p.press('Enter');
    await p.waitForURL(`${fake.base}/wiki?search=green+tea`);
    assert.equal(await p.title(), 'fake /wiki');
    // The pushed search entry was replaced: one step back is the start page again,
    // under its own address whether it is loaded anew or taken from the cache.
    assert.equal(await p.evaluate(() => history.length), before + 1);
    await p.goBack();
    await p.waitForURL(`${site}/`);
    await p.close();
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
    await p.press('Enter');
    await p.waitForFunction(() => window.bangs === 1);
    // A script target would have run by the time a further search is shown.
    await p.fill('input[name="q"]', 'tea');
    await p.press('Enter');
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
    const [frame] = p.childFrames();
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
  if (fake) fake.release();
  if (relay) relay.server.close();
  if (serve) await serve.stop();
  if (fake) fake.server.close();
  if (!process.env.TW_SCREENSHOT_DIR) fs.rmSync(tmp, { recursive: true, force: true });
}

const failed = results.filter((r) => !r.ok);
console.log(`# ${results.length - failed.length} passed, ${failed.length} failed`);
process.exit(failed.length ? 1 : 0);
