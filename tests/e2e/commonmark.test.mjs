// The stored Markdown as a CommonMark reader (markdown-it, with GFM tables)
// renders it: the real `tarnwick insert` of pages served on loopback, the
// content read back from the database, rendered, and compared with what the
// browser shows of each page.
//
//   TARNWICK_BIN=build/tarnwick node tests/e2e/commonmark.test.mjs
import MarkdownIt from 'markdown-it';
import { execFile, execFileSync } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import assert from 'node:assert/strict';

const BIN = path.resolve(process.env.TARNWICK_BIN || new URL('../../build/tarnwick', import.meta.url).pathname);
const run = promisify(execFile);

// name, page body, fragments the rendered HTML must hold, fragments it must not.
const CASES = [
  ['pipe in a cell\'s image destination',
    '<table><tr><th>a</th><th>b</th></tr><tr><td><img src="x|y.gif" alt="i"></td><td>lost text</td></tr></table>',
    ['<td><img src="x%7Cy.gif" alt="i"></td>', '<td>lost text</td>'], []],
  ['pipe in a cell\'s link destination',
    '<table><tr><th>a</th><th>b</th></tr><tr><td><a href="/a|b">l|k</a></td><td>kept</td></tr></table>',
    ['<td><a href="/a%7Cb">l|k</a></td>', '<td>kept</td>'], []],
  ['no-break space opening strong', '<p><strong>&nbsp;Priority:</strong> high</p>', ['<strong>Priority:</strong> high'], []],
  ['no-break space closing emphasis', '<p><em>Title&nbsp;</em>text</p>', ['<em>Title</em>\u00a0text'], []],
  ['ideographic space', '<p>\u4e00<b>\u3000\u91cd\u8981\u3000</b>\u4e8c</p>', ['<strong>\u91cd\u8981</strong>'], []],
  ['line break ending strong', '<p><strong>text<br></strong>next</p>', ['<strong>text</strong><br>\nnext'], []],
  ['adjacent emphasis', '<p><em>b</em><em>y</em></p>', ['<em>by</em>'], []],
  ['adjacent strong and emphasis', '<p><b>a</b><i>b</i> <i>c</i><b>d</b></p>',
    ['<strong>a</strong><em>b</em>', '<em>c</em><strong>d</strong>'], []],
  ['adjacent code', '<p><code>x</code><code>y</code></p>', ['<code>xy</code>'], []],
  ['strong that cannot close', '<p><b>Note:</b>text</p>', ['<p>Note:text</p>'], []],
  ['strong around paragraphs', '<b><p>one</p><p>two</p></b>', ['<strong>one</strong>', '<strong>two</strong>'], []],
  ['strong around a list', '<b><ul><li>a</li><li>b</li></ul></b>', ['<li><strong>a</strong></li>', '<li><strong>b</strong></li>'], []],
  ['entity-like text', '<p>&amp;copy; &amp;#169; &amp;#xA9; &amp;amp;</p>', ['&amp;copy; &amp;#169; &amp;#xA9; &amp;amp;'], ['\u00a9']],
  ['hash ending a heading', '<h2>Part #</h2><h3>#</h3>', ['<h2>Part #</h2>', '<h3>#</h3>'], []],
  ['ordered list start of ten digits', '<ol start="1000000000"><li>one</li><li>two</li></ol>',
    ['1000000000. one', '1000000001. two'], []],
  ['layout table of blocks', '<table><tr><td><h2>Layout heading</h2><p>Para one.</p><ul><li>item</li></ul></td></tr></table>',
    ['<h2>Layout heading</h2>', '<p>Para one.</p>', '<li>item</li>'], ['<table']],
  ['code listing gutter', '<table><tr><td class="gutter"><pre>1\n2</pre></td><td class="code"><pre>line one\nline two</pre></td></tr></table>',
    ['<pre><code>1\n2\n</code></pre>', '<pre><code>line one\nline two\n</code></pre>'], ['<table']],
];

function page(body) { return `<!doctype html><html><head><title>t</title></head><body>${body}</body></html>`; }

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-commonmark-'));
const home = path.join(tmp, 'home');
fs.mkdirSync(path.join(home, '.config', 'tarnwick'), { recursive: true });
fs.writeFileSync(path.join(home, '.config', 'tarnwick', 'config.toml'), 'exclude_urls = []\n');
const db = path.join(tmp, 'cm & "marks".db');
const env = { HOME: home, PATH: process.env.PATH || '/usr/bin:/bin', LANG: 'C.UTF-8', TZ: 'UTC', NO_COLOR: '1', TMPDIR: tmp };

const server = http.createServer((req, res) => {
  const m = /^\/case\/(\d+)$/.exec(req.url);
  if (!m || !CASES[Number(m[1])]) { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('no'); return; }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page(CASES[Number(m[1])][1]));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

let failed = 0;
try {
  for (let i = 0; i < CASES.length; i++) {
    const { stdout, stderr } = await run(BIN, ['insert', `case ${i}`, `${base}/case/${i}`, '--db-path', db], { env, cwd: home });
    assert.equal(stdout + stderr, 'Bookmark inserted successfully.\n', CASES[i][0]);
  }
  const rows = JSON.parse(execFileSync('sqlite3', ['-json', db, 'SELECT rowid, content FROM bookmarks ORDER BY rowid'],
    { encoding: 'utf8' }));
  const reader = new MarkdownIt();
  CASES.forEach(([name, , wanted, unwanted], i) => {
    const markdown = rows[i].content;
    const html = reader.render(markdown);
    const visible = html.replace(/<[^>]*>/g, '');
    const problems = [];
    for (const w of wanted) if (!html.includes(w)) problems.push(`lacks ${JSON.stringify(w)}`);
    for (const u of unwanted) if (html.includes(u)) problems.push(`has ${JSON.stringify(u)}`);
    // No page here shows a star, a tilde pair or a backslash: a marker left as text is a fault.
    if (/\*|~~|\\/.test(visible)) problems.push('shows a Markdown marker as text');
    if (problems.length) {
      failed++;
      console.log(`not ok ${i + 1} - ${name}: ${problems.join('; ')}\n  markdown: ${JSON.stringify(markdown)}\n  html: ${JSON.stringify(html)}`);
    } else {
      console.log(`ok ${i + 1} - ${name}`);
    }
  });
} finally {
  server.close();
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(`${CASES.length - failed} passed, ${failed} failed`);
process.exitCode = failed ? 1 : 0;
