// The two browsers the page tests run in, behind one small page interface:
// headless Chromium through playwright-core and headless Firefox ESR over
// WebDriver BiDi through puppeteer-core. Both drive the system's own browser
// (neither library downloads one), each in a fresh profile.
//
// A context is one browser profile: `launch(name, { javaScript, colorScheme })`
// gives an object whose `newPage()` gives a Page. Everything that reads the
// document goes through `evaluate`, so the checks are the same in both.
import fs from 'node:fs';
import path from 'node:path';

const CHROMIUM = '/usr/bin/chromium';
const FIREFOX = '/usr/bin/firefox-esr';
const VIEWPORT = { width: 1100, height: 900 };

const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

// Firefox phones home for updates, add-ons, safe browsing, captive portals,
// telemetry and suggestions; the tests run without a network, so all of it is off.
const FIREFOX_PREFS = {
  'app.update.auto': false,
  'app.update.enabled': false,
  'app.normandy.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'browser.safebrowsing.downloads.remote.enabled': false,
  'browser.safebrowsing.provider.google4.updateURL': '',
  'browser.safebrowsing.provider.mozilla.updateURL': '',
  'browser.search.update': false,
  'browser.search.suggest.enabled': false,
  'browser.urlbar.suggest.searches': false,
  'browser.newtabpage.enabled': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'datareporting.healthreport.uploadEnabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.unified': false,
  'extensions.update.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'extensions.blocklist.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'network.http.speculative-parallel-limit': 0,
  'services.settings.server': 'http://127.0.0.1:9/',
  'browser.ping-centre.telemetry': false,
  'media.gmp-manager.url': 'http://127.0.0.1:9/',
};

function pause(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Everything a case does with a page. `raw` is the library's own page, for the
// few checks that need it (child frames).
class Page {
  constructor(raw, impl, timeout) {
    this.raw = raw;
    this.impl = impl;
    this.timeout = timeout;
  }

  goto(url) { return this.raw.goto(url); }
  reload() { return this.raw.reload(); }
  // A page restored from the back-forward cache fires no load event, which the
  // libraries' own goBack may wait for: go back, then waitForURL.
  goBack() { return this.raw.evaluate(() => { history.back(); }); }
  title() { return this.raw.title(); }
  url() { return this.raw.url(); }
  close() { return this.raw.close(); }
  evaluate(fn, arg) { return this.raw.evaluate(fn, arg); }
  $eval(selector, fn) { return this.raw.$eval(selector, fn); }
  $$eval(selector, fn) { return this.raw.$$eval(selector, fn); }
  press(key) { return this.raw.keyboard.press(key); }
  type(textToType) { return this.raw.keyboard.type(textToType); }
  click(selector) { return this.raw.click(selector); }
  mouseClick(x, y) { return this.raw.mouse.click(x, y); }
  screenshot(file) { return this.raw.screenshot({ path: file }); }
  waitForFunction(fn, arg) { return this.impl.waitForFunction(this.raw, fn, arg); }
  waitForSelector(selector, { visible = false } = {}) { return this.impl.waitForSelector(this.raw, selector, visible); }
  setViewport(width, height) { return this.impl.setViewport(this.raw, width, height); }
  addInitScript(fn) { return this.impl.addInitScript(this.raw, fn); }
  childFrames() { return this.raw.frames().filter((f) => f !== this.raw.mainFrame()); }

  // Waits until the document at an address that `want` accepts (a string: that
  // very address) has loaded; a navigation in progress is waited out.
  async waitForURL(want) {
    const ok = typeof want === 'string' ? (u) => u.href === want : want;
    const deadline = Date.now() + this.timeout;
    for (;;) {
      const state = await this.raw.evaluate(() => [location.href, document.readyState]).catch(() => null);
      if (state && state[1] === 'complete' && ok(new URL(state[0]))) return;
      if (Date.now() > deadline) throw new Error(`waitForURL: still at ${state ? state[0] : '?'}`);
      await pause(25);
    }
  }

  text(selector) {
    return this.evaluate((s) => {
      const el = document.querySelector(s);
      if (!el) throw new Error(`no element ${s}`);
      return el.textContent;
    }, selector);
  }
  texts(selector) { return this.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector); }
  count(selector) { return this.evaluate((s) => document.querySelectorAll(s).length, selector); }
  exists(selector) { return this.evaluate((s) => document.querySelector(s) !== null, selector); }
  attr(selector, name) {
    return this.evaluate(([s, n]) => {
      const el = document.querySelector(s);
      if (!el) throw new Error(`no element ${s}`);
      return el.getAttribute(n);
    }, [selector, name]);
  }
  inputValue(selector) { return this.evaluate((s) => document.querySelector(s).value, selector); }
  isVisible(selector) {
    return this.evaluate((s) => {
      const el = document.querySelector(s);
      return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    }, selector);
  }
  // The element under `scope` whose whole text is `label` (a link or a button).
  attrOfText(scope, label, name) {
    return this.evaluate(([s, l, n]) => {
      const el = [...document.querySelectorAll(s)].find((e) => e.textContent === l);
      return el ? el.getAttribute(n) : null;
    }, [scope, label, name]);
  }
  // Follows the link under `scope` whose whole text is `label` as a keyboard user
  // does (focus, Enter): the same in a page without scripts, and free of the
  // pointer's hit testing, which lags a scroll in Firefox.
  async followLink(scope, label) {
    const found = await this.evaluate(([s, l]) => {
      const el = [...document.querySelectorAll(s)].find((e) => e.textContent === l);
      if (el) el.focus();
      return !!el && document.activeElement === el;
    }, [scope, label]);
    if (!found) throw new Error(`no focusable ${scope} reading ${label}`);
    await this.press('Enter');
  }
  // Replaces the text of a field as typing does.
  async fill(selector, value) {
    await this.evaluate((s) => { const el = document.querySelector(s); el.focus(); el.value = ''; }, selector);
    await this.type(value);
  }
}

const chromiumImpl = {
  name: 'chromium',
  agentMark: 'HeadlessChrome',
  waitForFunction: (raw, fn, arg) => raw.waitForFunction(fn, arg),
  waitForSelector: (raw, s, visible) => raw.waitForSelector(s, { state: visible ? 'visible' : 'attached' }),
  setViewport: (raw, width, height) => raw.setViewportSize({ width, height }),
  addInitScript: (raw, fn) => raw.addInitScript(fn),
};

const firefoxImpl = {
  name: 'firefox',
  agentMark: 'Firefox/',
  waitForFunction: (raw, fn, arg) => raw.waitForFunction(fn, {}, arg),
  waitForSelector: (raw, s, visible) => raw.waitForSelector(s, { visible }),
  setViewport: (raw, width, height) => raw.setViewport({ width, height }),
  addInitScript: (raw, fn) => raw.evaluateOnNewDocument(fn),
};

async function chromiumDriver(tmp, cleanup) {
  const { chromium } = await import('playwright-core');
  const timeout = 10000;
  return {
    ...chromiumImpl,
    async launch(name, { javaScript = true, colorScheme = 'light' } = {}) {
      const dir = fs.mkdtempSync(path.join(tmp, `profile-${name}-`));
      const context = await chromium.launchPersistentContext(dir, {
        executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS,
        viewport: VIEWPORT, colorScheme, javaScriptEnabled: javaScript,
      });
      context.setDefaultTimeout(timeout);
      cleanup.push(() => context.close());
      return { newPage: async () => new Page(await context.newPage(), chromiumImpl, timeout) };
    },
  };
}

async function firefoxDriver(tmp, cleanup) {
  if (!fs.existsSync(FIREFOX)) throw new Error(`${FIREFOX} is missing: scripts/setup --test installs it`);
  const { default: puppeteer } = await import('puppeteer-core');
  const timeout = 20000;  // Gecko starts and lays out more slowly on a busy machine
  return {
    ...firefoxImpl,
    async launch(name, { javaScript = true, colorScheme = 'light' } = {}) {
      const dir = fs.mkdtempSync(path.join(tmp, `profile-${name}-`));
      const home = fs.mkdtempSync(path.join(tmp, `home-${name}-`));  // Firefox writes below $HOME even as root
      const browser = await puppeteer.launch({
        browser: 'firefox', protocol: 'webDriverBiDi', executablePath: FIREFOX, headless: true,
        userDataDir: dir, defaultViewport: VIEWPORT, timeout: 60000,
        env: { ...process.env, HOME: home, MOZ_HEADLESS: '1', MOZ_CRASHREPORTER_DISABLE: '1' },
        extraPrefsFirefox: {
          ...FIREFOX_PREFS,
          'javascript.enabled': javaScript,
          // 0: the page sees a dark preference, 1: a light one.
          'layout.css.prefers-color-scheme.content-override': colorScheme === 'dark' ? 0 : 1,
        },
      });
      cleanup.push(() => browser.close());
      return {
        newPage: async () => {
          const raw = await browser.newPage();
          raw.setDefaultTimeout(timeout);
          return new Page(raw, firefoxImpl, timeout);
        },
      };
    },
  };
}

export async function openDriver(name, tmp, cleanup) {
  if (name === 'chromium') return chromiumDriver(tmp, cleanup);
  if (name === 'firefox') return firefoxDriver(tmp, cleanup);
  throw new Error(`unknown browser ${name}: chromium or firefox`);
}
