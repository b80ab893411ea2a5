// Fixtures of the page tests: the page served from ui/ the way the shell serves it (same content
// security policy, with the script's hash), Debian's Chromium driven by playwright-core, the real
// bridge script injected before the page's own, over a stub of WebKit's message handler that
// records each command and resolves, rejects or holds it.
import {createHash} from 'node:crypto';
import {readFileSync} from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
export const uiDir = path.join(root, 'ui');
export const bridgeSource = readFileSync(path.join(root, 'agent/src/shell/bridge.js'), 'utf8');
export const STRINGS = JSON.parse(readFileSync(path.join(uiDir, 'strings.json'), 'utf8'));
// The program's version as the build has it (CTest sets it from the project's version).
export const VERSION = process.env.TAVREL_VERSION;
if (!VERSION) throw new Error('TAVREL_VERSION is not set: run the page tests through ctest');

// The configured policy of the window's page; the served page adds the script's hash source.
const CONFIGURED_POLICY =
    'default-src \'self\'; img-src \'self\' data:; style-src \'self\' \'unsafe-inline\'; script-src \'self\'';

export function pagePolicy(appJs) {
  const hash = `'sha256-${createHash('sha256').update(appJs).digest('base64')}'`;
  return CONFIGURED_POLICY.replace('script-src \'self\'', `script-src 'self' ${hash}`);
}

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.png': 'image/png',
};
const FILES = ['index.html', 'app.js', 'style.css', 'strings.json', 'icon.png'];

// Files are read on every request, as the shell unpacks them, so edits show without a restart.
export function startServer() {
  const server = http.createServer((req, res) => {
    let name = decodeURIComponent(req.url.split(/[?#]/)[0]).replace(/^\/+|\/+$/g, '');
    if (!FILES.includes(name)) name = 'index.html';
    const body = readFileSync(path.join(uiDir, name));
    const headers = {'Content-Type': TYPES[path.extname(name)], 'Cache-Control': 'no-store'};
    if (name.endsWith('.html')) {
      headers['Content-Security-Policy'] = pagePolicy(readFileSync(path.join(uiDir, 'app.js')));
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((done) => server.close(done)),
  })));
}

// Playwright gives every launch a fresh temporary profile, and every context its own storage.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
    ],
  });
}

// Runs in the page before the bridge. A rule per command is the reply envelope the shell would
// give ({ok: value} or {err: "text"}), {hold: true} to keep the call pending until the test
// releases it, or {fail: "text"} for a WebKit error reply (a rejection with an Error object).
function installStub(rules) {
  const calls = [];
  const held = [];
  window.__stub = {
    calls,
    held,
    rules,
    setRule(cmd, rule) {
      rules[cmd] = rule;
    },
    release(cmd, envelope) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held call of ${cmd}`);
      held.splice(i, 1)[0].resolve(envelope);
    },
  };
  window.webkit = {
    messageHandlers: {
      tavrel: {
        postMessage(message) {
          const copy = JSON.parse(JSON.stringify(message));
          calls.push(copy);
          const rule = rules[copy.cmd] || {ok: null};
          if (rule.hold) return new Promise((resolve) => held.push({cmd: copy.cmd, resolve}));
          if (rule.fail) return Promise.reject(new Error(rule.fail));
          return Promise.resolve(JSON.parse(JSON.stringify(rule)));
        },
      },
    },
  };
}

export function snapshot(fields = {}) {
  return {
    configured: true,
    paired: false,
    accounts: [],
    lang: 'tr',
    connected: false,
    printers: [],
    active_jobs: [],
    last_error: null,
    notice: null,
    reverse: null,
    autostart: false,
    update: null,
    version: VERSION,
    ...fields,
  };
}

export function en(key) {
  return STRINGS[key].en;
}

// One page in a fresh context. `getState` is the reply rule of get_state; `beforeLoad` may set
// routes (for example to hold or break the fetch of the translation table).
export async function openPage(browser, base, options = {}) {
  const {
    getState = {hold: true},
    rules = {},
    colorScheme = 'light',
    viewport = {width: 440, height: 680},
    beforeLoad,
    waitForStart = true,
  } = options;
  const context = await browser.newContext({colorScheme, viewport});
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript(installStub, {get_state: getState, ...rules});
  await page.addInitScript({content: bridgeSource});
  if (beforeLoad) await beforeLoad(page);
  await page.goto(base);
  if (waitForStart) await waitForCall(page, 'get_state');

  const p = {
    page,
    problems,
    async emit(s) {
      // The shell's own form: the payload as a JSON literal in a script.
      await page.evaluate(`window.__tavrel_emit("state", ${JSON.stringify(s)})`);
    },
    calls: (cmd) => page.evaluate((c) => window.__stub.calls.filter((x) => !c || x.cmd === c), cmd),
    clearCalls: () => page.evaluate(() => {
      window.__stub.calls.length = 0;
    }),
    setRule: (cmd, rule) => page.evaluate(([c, r]) => window.__stub.setRule(c, r), [cmd, rule]),
    release: (cmd, envelope) =>
        page.evaluate(([c, e]) => window.__stub.release(c, e), [cmd, envelope]),
    // A fresh start of the same page (new script state, same stub rules), cheaper than a page.
    async reload() {
      problems.length = 0;
      await page.reload();
      await waitForCall(page, 'get_state');
    },
    visible: (selector) => page.locator(selector).isVisible(),
    text: (selector) => page.locator(selector).textContent(),
    texts: (selector) => page.locator(selector).allTextContents(),
    async close() {
      await context.close();
    },
  };
  return p;
}

export async function waitForCall(page, cmd, count = 1) {
  await page.waitForFunction(
      ([c, n]) => window.__stub && window.__stub.calls.filter((x) => x.cmd === c).length >= n,
      [cmd, count], {timeout: 15000});
}

// Lets the page run what is queued (promise callbacks of settled calls).
export function settle(page) {
  return page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}
