// The launcher page in a real browser engine: headless Chromium driven by playwright-core.
// A stand-in for the shell's page API object records every call and lets each test fire
// status events and answer commands when it chooses, so every ordering is reproducible.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Without the npm registry there is no playwright-core: the test says so and is skipped.
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (err) {
  if (err.code !== 'ERR_MODULE_NOT_FOUND') throw err;
  console.log('launcher page test skipped: playwright-core is not installed (the npm registry could not be reached)');
  process.exit(0);
}

const here = path.dirname(fileURLToPath(import.meta.url));
const launcherDir = path.resolve(here, '..', '..', 'launcher');
const chromiumPath = process.env.QUENMARK_CHROMIUM || '/usr/bin/chromium';
const shotsDir = process.env.QUENMARK_PAGE_SHOTS || '/tmp/launcher-page-shots';
const STATUS_EVENT = 'launcher://status';

let server;
let baseUrl;
let context;
let profileDir;

// Serves only the two files of the launcher asset table, as the shell does.
function startServer() {
  const files = {
    '/index.html': ['text/html; charset=utf-8', fs.readFileSync(path.join(launcherDir, 'index.html'))],
    '/icon.png': ['image/png', fs.readFileSync(path.join(launcherDir, 'icon.png'))],
  };
  return new Promise((resolve, reject) => {
    const s = http.createServer((req, res) => {
      const pathname = new URL(req.url, 'http://x').pathname;
      const file = files[pathname];
      if (pathname === '/favicon.ico') {
        // Chromium's own request, which the shell's web view does not make.
        res.writeHead(204).end();
        return;
      }
      if (!file) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': file[0], 'cache-control': 'no-store' }).end(file[1]);
    });
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

before(async () => {
  assert.ok(fs.existsSync(chromiumPath), `no Chromium at ${chromiumPath} (tools/install-deps.sh installs it)`);
  server = await startServer();
  baseUrl = `http://127.0.0.1:${server.address().port}`;
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-page-profile-'));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await context?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
});

// Runs in the page before any of its scripts. `listen` chooses how the subscription answers:
// 'resolve' at once, 'hold' until the test opens it, or 'reject'.
function installStandIn(options) {
  const counts = { timers: 0 };
  for (const name of ['setTimeout', 'setInterval', 'requestAnimationFrame', 'requestIdleCallback']) {
    const original = window[name];
    if (typeof original !== 'function') continue;
    window[name] = function (...args) {
      // Only the page's own script counts; the test's waiting helpers poll too.
      if (/\/index\.html:\d+/.test(new Error().stack)) counts.timers += 1;
      return original.apply(this, args);
    };
  }
  const test = { counts, log: [] };
  window.__test = test;
  if (options.noShell) return;

  const deferred = () => {
    const d = {};
    d.promise = new Promise((resolve, reject) => Object.assign(d, { resolve, reject }));
    return d;
  };
  const handlers = new Map();
  const pending = [];
  const gate = deferred();
  if (options.listen === 'resolve') gate.resolve();

  window.__SHELL__ = {
    invoke(command, args) {
      test.log.push({ kind: 'invoke', command, args: args === undefined ? '<none>' : JSON.parse(JSON.stringify(args)) });
      const d = deferred();
      pending.push({ command, d });
      return d.promise;
    },
    listen(event, handler) {
      test.log.push({ kind: 'listen', event });
      if (options.listen === 'reject') return Promise.reject(new Error('event subscription refused'));
      return gate.promise.then(() => {
        if (!handlers.has(event)) handlers.set(event, new Set());
        handlers.get(event).add(handler);
        return () => handlers.get(event).delete(handler);
      });
    },
  };
  test.openListen = () => gate.resolve();
  test.emit = (event, payload) => {
    for (const handler of handlers.get(event) ?? []) handler({ event, id: 1, payload });
  };
  // Settles the oldest unanswered call of `command`.
  test.settle = (command, outcome, value) => {
    const i = pending.findIndex((p) => p.command === command);
    if (i < 0) throw new Error(`no pending ${command}`);
    const [p] = pending.splice(i, 1);
    if (outcome === 'resolve') p.d.resolve(value);
    else p.d.reject(new Error(value));
  };
}

const status = (seq, phase, message, progress = null, detail = null) => ({ seq, phase, message, progress, detail });

async function openPage({ scheme = 'light', listen = 'resolve', noShell = false, viewport = { width: 1280, height: 840 } } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme: scheme });
  await page.addInitScript(installStandIn, { listen, noShell });
  await page.goto(`${baseUrl}/index.html`);
  await page.waitForFunction(() => document.querySelector('main > img').complete);
  return {
    page,
    errors,
    log: () => page.evaluate(() => window.__test.log),
    waitForInvoke: (command, count = 1) =>
      page.waitForFunction(([c, n]) => window.__test.log.filter((e) => e.command === c).length >= n, [command, count]),
    emit: (payload) => page.evaluate(([e, p]) => window.__test.emit(e, p), [STATUS_EVENT, payload]),
    settle: (command, outcome, value) => page.evaluate(([c, o, v]) => window.__test.settle(c, o, v), [command, outcome, value]),
    // What the user sees.
    shown: () => page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const track = $('track');
      return {
        message: $('message').textContent,
        track: getComputedStyle(track).display !== 'none',
        indeterminate: track.classList.contains('indeterminate'),
        width: $('bar').style.width,
        error: getComputedStyle($('error')).display !== 'none',
        detail: $('detail').textContent,
        retryDisabled: $('retry').disabled,
      };
    }),
    // Every page closes with the same two promises kept: no errors, no timers.
    async close() {
      const counts = await page.evaluate(() => window.__test.counts);
      await page.close();
      assert.deepEqual(errors, [], 'the page reported errors');
      assert.equal(counts.timers, 0, 'the page started timers');
    },
  };
}

// A page whose status request has been answered with `first`.
async function followingPage(first, options) {
  const p = await openPage(options);
  await p.waitForInvoke('launcher_status');
  await p.settle('launcher_status', 'resolve', first);
  return p;
}

describe('launcher page', () => {
  test('loads with its document, elements and initial state', async () => {
    const p = await openPage();
    const doc = await p.page.evaluate(() => {
      const describeEl = (el) => ({
        tag: el.tagName.toLowerCase(),
        id: el.id || undefined,
        classes: el.className || undefined,
        attrs: el.getAttributeNames().filter((a) => !['id', 'class'].includes(a)).sort(),
        text: el.children.length ? undefined : el.textContent,
        children: el.children.length ? [...el.children].map(describeEl) : undefined,
      });
      const icon = document.querySelector('main > img');
      const canvas = document.createElement('canvas');
      canvas.width = icon.naturalWidth;
      canvas.height = icon.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(icon, 0, 0);
      const pixels = g.getImageData(0, 0, canvas.width, canvas.height).data;
      let opaque = true;
      for (let i = 3; i < pixels.length; i += 4) opaque &&= pixels[i] === 255;
      return {
        lang: document.documentElement.lang,
        charset: document.characterSet,
        title: document.title,
        viewport: document.querySelector('meta[name=viewport]')?.content,
        colorScheme: document.querySelector('meta[name=color-scheme]')?.content,
        body: [...document.body.children].filter((el) => el.tagName !== 'SCRIPT').map(describeEl),
        icon: { src: icon.getAttribute('src'), alt: icon.getAttribute('alt'), width: icon.naturalWidth, height: icon.naturalHeight, opaque },
        retryType: document.getElementById('retry').type,
        errorHidden: document.getElementById('error').hidden,
      };
    });
    assert.equal(doc.lang, 'en');
    assert.equal(doc.charset, 'UTF-8');
    assert.equal(doc.title, 'Quenmark');
    assert.equal(doc.viewport, 'width=device-width, initial-scale=1');
    assert.equal(doc.colorScheme, 'light dark');
    assert.deepEqual(doc.body, [
      { tag: 'div', id: undefined, classes: 'drag', attrs: ['data-shell-drag-region'], text: '', children: undefined },
      {
        tag: 'main', id: undefined, classes: undefined, attrs: [], text: undefined,
        children: [
          { tag: 'img', id: undefined, classes: undefined, attrs: ['alt', 'src'], text: '', children: undefined },
          { tag: 'h1', id: undefined, classes: undefined, attrs: [], text: 'Quenmark', children: undefined },
          { tag: 'p', id: 'message', classes: undefined, attrs: ['aria-live'], text: 'Starting\u2026', children: undefined },
          {
            tag: 'div', id: 'track', classes: 'track indeterminate', attrs: [], text: undefined,
            children: [{ tag: 'div', id: 'bar', classes: 'bar', attrs: [], text: '', children: undefined }],
          },
          {
            tag: 'section', id: 'error', classes: undefined, attrs: ['hidden'], text: undefined,
            children: [
              { tag: 'pre', id: 'detail', classes: undefined, attrs: [], text: '', children: undefined },
              { tag: 'button', id: 'retry', classes: undefined, attrs: ['type'], text: 'Retry', children: undefined },
            ],
          },
        ],
      },
    ]);
    assert.deepEqual(doc.icon, { src: 'icon.png', alt: '', width: 256, height: 256, opaque: true });
    assert.equal(doc.retryType, 'button');
    assert.deepEqual(await p.shown(), {
      message: 'Starting\u2026', track: true, indeterminate: true, width: '', error: false, detail: '', retryDisabled: false,
    });
    // Subscribes first, then asks for the status once, without arguments.
    await p.waitForInvoke('launcher_status');
    assert.deepEqual(await p.log(), [
      { kind: 'listen', event: STATUS_EVENT },
      { kind: 'invoke', command: 'launcher_status', args: {} },
    ]);
    await p.close();
  });

  test('asks for the status only once the subscription stands', async () => {
    // A status request answered before the subscription is in place could leave a change
    // in between unseen; the page waits for the subscription, then asks.
    const p = await openPage({ listen: 'hold' });
    assert.deepEqual(await p.log(), [{ kind: 'listen', event: STATUS_EVENT }]);
    await p.page.evaluate(() => window.__test.openListen());
    await p.waitForInvoke('launcher_status');
    await p.emit(status(4, 'downloading', 'Downloading Quenmark\u2026', 0.25));
    await p.settle('launcher_status', 'resolve', status(3, 'checking', 'Checking for Quenmark\u2026'));
    assert.equal((await p.shown()).message, 'Downloading Quenmark\u2026');
    await p.close();
  });

  test('failures of the page API leave the display unchanged', async () => {
    const initial = { message: 'Starting\u2026', track: true, indeterminate: true, width: '', error: false, detail: '', retryDisabled: false };

    // Refused subscription: the status is still asked for and shown.
    let p = await openPage({ listen: 'reject' });
    await p.waitForInvoke('launcher_status');
    await p.settle('launcher_status', 'resolve', status(2, 'starting', 'Starting Quenmark 1.4.0\u2026'));
    await p.page.waitForFunction(() => document.getElementById('message').textContent !== 'Starting\u2026');
    assert.equal((await p.shown()).message, 'Starting Quenmark 1.4.0\u2026');
    await p.close();

    // Failed status request.
    p = await openPage();
    await p.waitForInvoke('launcher_status');
    await p.settle('launcher_status', 'reject', 'Command launcher_status not allowed by ACL');
    assert.deepEqual(await p.shown(), initial);
    await p.close();

    // No page API at all.
    p = await openPage({ noShell: true });
    assert.deepEqual(await p.shown(), initial);
    await p.close();
  });

  test('shows statuses in sequence order and drops equal or older ones', async () => {
    // Each step: where the status comes from, the status, and the status line shown afterwards.
    const scenarios = [
      {
        name: 'initial status keeps "Starting…", then events count up',
        steps: [
          ['reply', status(0, 'checking', ''), 'Starting\u2026'],
          ['event', status(0, 'starting', 'Equal zero'), 'Starting\u2026'],
          ['event', status(1, 'starting', 'Starting Quenmark\u2026'), 'Starting Quenmark\u2026'],
          ['event', status(2, 'starting', 'Starting Quenmark 1.4.0\u2026'), 'Starting Quenmark 1.4.0\u2026'],
        ],
      },
      {
        name: 'an event newer than the late reply wins',
        steps: [
          ['event', status(3, 'downloading', 'Downloading Quenmark\u2026', 0.5), 'Downloading Quenmark\u2026'],
          ['reply', status(2, 'checking', 'Checking for Quenmark\u2026'), 'Downloading Quenmark\u2026'],
        ],
      },
      {
        name: 'the same seq twice is shown once, even with other content',
        steps: [
          ['reply', status(5, 'installing', 'Installing Quenmark\u2026'), 'Installing Quenmark\u2026'],
          ['event', status(5, 'error', 'Different', null, 'x'), 'Installing Quenmark\u2026'],
          ['event', status(4, 'error', 'Older', null, 'y'), 'Installing Quenmark\u2026'],
          ['event', status(7, 'starting', 'Skipping ahead is fine'), 'Skipping ahead is fine'],
          ['event', status(6, 'starting', 'Late'), 'Skipping ahead is fine'],
        ],
      },
      {
        name: 'missing or malformed statuses are ignored',
        steps: [
          ['event', null, 'Starting\u2026'],
          ['event', { phase: 'starting', message: 'No seq' }, 'Starting\u2026'],
          ['event', { seq: '9', phase: 'starting', message: 'Text seq' }, 'Starting\u2026'],
          ['reply', null, 'Starting\u2026'],
          ['event', status(1, 'starting', 'Valid'), 'Valid'],
        ],
      },
    ];
    for (const { name, steps } of scenarios) {
      const p = await openPage();
      await p.waitForInvoke('launcher_status');
      for (const [source, value, expected] of steps) {
        if (source === 'reply') await p.settle('launcher_status', 'resolve', value);
        else await p.emit(value);
            const shown = await p.shown();
        assert.equal(shown.message, expected, `${name}: after ${source} ${JSON.stringify(value)}`);
        // An ignored error status must not have shown its detail either.
        assert.equal(shown.error, false, name);
      }
      await p.close();
    }
  });

  test('an empty message keeps the previous line while the rest changes', async () => {
    const p = await followingPage(status(1, 'downloading', 'Downloading Quenmark\u2026', 0.2));
    assert.deepEqual(await p.shown(), {
      message: 'Downloading Quenmark\u2026', track: true, indeterminate: false, width: '20%', error: false, detail: '', retryDisabled: false,
    });
    await p.emit(status(2, 'downloading', '', 0.6));
    assert.deepEqual(await p.shown(), {
      message: 'Downloading Quenmark\u2026', track: true, indeterminate: false, width: '60%', error: false, detail: '', retryDisabled: false,
    });
    await p.emit(status(3, 'installing', ''));
    assert.deepEqual(await p.shown(), {
      message: 'Downloading Quenmark\u2026', track: true, indeterminate: true, width: '', error: false, detail: '', retryDisabled: false,
    });
    await p.emit(status(4, 'error', '', null, 'disk full'));
    assert.deepEqual(await p.shown(), {
      message: 'Downloading Quenmark\u2026', track: false, indeterminate: true, width: '', error: true, detail: 'disk full', retryDisabled: false,
    });
    await p.close();
  });

  test('a determinate bar is progress × 100 rounded half up; null slides', async () => {
    const bar = (p) => p.page.evaluate(() => {
      const el = document.getElementById('bar');
      const cs = getComputedStyle(el);
      return {
        inline: el.style.width,
        indeterminate: document.getElementById('track').classList.contains('indeterminate'),
        animation: [cs.animationName, cs.animationDuration, cs.animationTimingFunction, cs.animationIterationCount].join(' '),
        transition: [cs.transitionProperty, cs.transitionDuration, cs.transitionTimingFunction].join(' '),
      };
    });
    // The bar animates its width; wait for it to settle rather than for a time.
    // Layout works in 1/64 pixel steps, hence the tolerance.
    const settledWidth = (p, px) =>
      p.page.waitForFunction((w) => Math.abs(document.getElementById('bar').getBoundingClientRect().width - w) < 0.05, px);

    const p = await followingPage(status(1, 'checking', 'Checking for Quenmark\u2026'));
    const sliding = {
      inline: '', indeterminate: true, animation: 'slide 1.1s ease-in-out infinite', transition: 'none 0s ease',
    };
    assert.deepEqual(await bar(p), sliding);
    await settledWidth(p, 84); // 35 % of the 240-pixel track

    const cases = [
      [0.5, '50%'], [0.004, '0%'], [0.995, '100%'], [0.125, '13%'], [0.0049, '0%'], [0.005, '1%'],
      [0, '0%'], [1, '100%'], [0.333, '33%'], [0.999, '100%'], [0.015, '2%'],
    ];
    let seq = 2;
    for (const [progress, width] of cases) {
      await p.emit(status(seq++, 'downloading', 'Downloading Quenmark\u2026', progress));
      assert.deepEqual(await bar(p), {
        inline: width, indeterminate: false, animation: 'none 0s ease 1', transition: 'width 0.12s linear',
      }, `progress ${progress}`);
      await settledWidth(p, (240 * parseInt(width, 10)) / 100);
    }
    // A later null returns to the sliding bar.
    await p.emit(status(seq++, 'installing', 'Installing Quenmark\u2026', null));
    assert.deepEqual(await bar(p), sliding);
    await settledWidth(p, 84);

    const keyframes = await p.page.evaluate(() => {
      for (const sheet of document.styleSheets) {
        for (const rule of sheet.cssRules) {
          if (rule instanceof CSSKeyframesRule && rule.name === 'slide') {
            return [...rule.cssRules].map((k) => [k.keyText, k.style.transform]);
          }
        }
      }
      return null;
    });
    assert.deepEqual(keyframes, [['0%', 'translateX(-100%)'], ['100%', 'translateX(290%)']]);
    await p.close();
  });

  test('an error shows the detail as plain text and a Retry button', async () => {
    const detail = [
      'engine server exited before it answered (exit status 1)',
      '<img src=x onerror="window.__pwned = 1">',
      '<script>window.__pwned = 2</script><b>not bold</b> &amp; &lt;',
      'x'.repeat(3000),
    ].join('\n');
    const p = await followingPage(status(6, 'starting', 'Starting Quenmark 1.4.0\u2026'));
    await p.emit(status(7, 'error', "Quenmark couldn't start", null, detail));
    assert.deepEqual(await p.shown(), {
      message: "Quenmark couldn't start", track: false, indeterminate: true, width: '', error: true, detail, retryDisabled: false,
    });
    const box = await p.page.evaluate(() => {
      const el = document.getElementById('detail');
      const retry = document.getElementById('retry');
      return {
        elements: el.childElementCount,
        images: document.images.length,
        scripts: document.scripts.length,
        pwned: window.__pwned ?? null,
        height: el.getBoundingClientRect().height,
        scrolls: el.scrollHeight > el.clientHeight,
        wrapsLongLines: el.scrollWidth <= el.clientWidth,
        retryVisible: retry.getBoundingClientRect().height > 0,
        retryText: retry.textContent,
      };
    });
    assert.deepEqual(box, {
      elements: 0, images: 1, scripts: 1, pwned: null, height: 220, scrolls: true, wrapsLongLines: true, retryVisible: true, retryText: 'Retry',
    });

    // An error without detail: an empty detail box, the button, no track.
    await p.emit(status(8, 'error', "Quenmark couldn't start", null, null));
    assert.deepEqual(await p.shown(), {
      message: "Quenmark couldn't start", track: false, indeterminate: true, width: '', error: true, detail: '', retryDisabled: false,
    });
    await p.close();
  });

  test('Retry disables the button, asks for a new boot, and the next status enables it', async () => {
    const failed = status(3, 'error', "Quenmark couldn't start", null, 'health check timed out');
    const p = await followingPage(failed);
    await p.page.click('#retry');
    await p.waitForInvoke('launcher_retry');
    assert.equal((await p.shown()).retryDisabled, true);
    // A disabled button sends nothing more.
    await p.page.evaluate(() => document.getElementById('retry').click());
    await p.settle('launcher_retry', 'resolve', null);
    assert.deepEqual((await p.log()).filter((e) => e.command === 'launcher_retry'), [
      { kind: 'invoke', command: 'launcher_retry', args: {} },
    ]);
    // The reply and a repeated status change nothing.
    await p.emit(failed);
    assert.equal((await p.shown()).retryDisabled, true);

    await p.emit(status(4, 'starting', 'Starting Quenmark\u2026'));
    assert.deepEqual(await p.shown(), {
      message: 'Starting Quenmark\u2026', track: true, indeterminate: true, width: '', error: false, detail: '', retryDisabled: false,
    });

    // A failed retry call leaves the button disabled until a newer status comes.
    await p.emit(status(5, 'error', "Quenmark couldn't start", null, 'again'));
    await p.page.click('#retry');
    await p.waitForInvoke('launcher_retry', 2);
    await p.settle('launcher_retry', 'reject', 'boom');
    assert.equal((await p.shown()).retryDisabled, true);
    await p.emit(status(6, 'error', "Quenmark couldn't start", null, 'still failing'));
    assert.equal((await p.shown()).retryDisabled, false);
    await p.close();
  });

  test('light and dark schemes use their colours', async () => {
    const palettes = {
      light: { '--bg': '#fafafa', '--fg': '#18181b', '--muted': '#71717a', '--track': '#e4e4e7', '--bar': '#18181b', '--panel': '#f4f4f5', '--danger': '#b91c1c' },
      dark: { '--bg': '#0a0a0b', '--fg': '#fafafa', '--muted': '#a1a1aa', '--track': '#27272a', '--bar': '#fafafa', '--panel': '#18181b', '--danger': '#f87171' },
    };
    const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
    for (const [scheme, palette] of Object.entries(palettes)) {
      const p = await followingPage(status(1, 'downloading', 'Downloading Quenmark\u2026', 0.5), { scheme });
      const read = () => p.page.evaluate(() => {
        const cs = (sel) => getComputedStyle(document.querySelector(sel));
        const root = getComputedStyle(document.documentElement);
        const vars = {};
        for (const name of ['--bg', '--fg', '--muted', '--track', '--bar', '--panel', '--danger']) vars[name] = root.getPropertyValue(name).trim();
        return {
          vars,
          used: {
            'body background': cs('body').backgroundColor,
            'body text': cs('body').color,
            'heading text': cs('h1').color,
            'status line': cs('#message').color,
            track: cs('#track').backgroundColor,
            bar: cs('#bar').backgroundColor,
            'detail background': cs('#detail').backgroundColor,
            'detail text': cs('#detail').color,
            'button background': cs('#retry').backgroundColor,
            'button text': cs('#retry').color,
          },
        };
      });
      const { vars, used } = await read();
      assert.deepEqual(vars, palette, scheme);
      assert.deepEqual(used, {
        'body background': rgb(palette['--bg']),
        'body text': rgb(palette['--fg']),
        'heading text': rgb(palette['--fg']),
        'status line': rgb(palette['--muted']),
        track: rgb(palette['--track']),
        bar: rgb(palette['--bar']),
        'detail background': rgb(palette['--panel']),
        'detail text': rgb(palette['--danger']),
        'button background': rgb(palette['--fg']),
        'button text': rgb(palette['--bg']),
      }, scheme);
      await p.close();
    }
  });

  test('layout values', async () => {
    const p = await followingPage(status(1, 'error', "Quenmark couldn't start", null, 'detail'));
    const layout = await p.page.evaluate(() => {
      const el = (sel) => document.querySelector(sel);
      const cs = (sel) => getComputedStyle(el(sel));
      const rect = (sel) => {
        const r = el(sel).getBoundingClientRect();
        return [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 100) / 100);
      };
      const pick = (sel, props) => Object.fromEntries(props.map((prop) => [prop, cs(sel).getPropertyValue(prop)]));
      const retry = el('#retry');
      retry.disabled = true;
      const disabled = pick('#retry', ['opacity', 'cursor']);
      retry.disabled = false;
      return {
        borderBox: [...document.querySelectorAll('*')].every((e) => getComputedStyle(e).boxSizing === 'border-box'),
        html: [pick('html', ['margin-top', 'margin-left']), rect('html')],
        body: pick('body', ['height', 'margin-top', 'margin-left', 'font-size', 'line-height', 'display', 'align-items', 'justify-items',
          'padding-top', 'padding-right', 'padding-bottom', 'padding-left', 'user-select', 'cursor']),
        bodyFont: cs('body').fontFamily,
        drag: [pick('.drag', ['position']), rect('.drag')],
        main: [pick('main', ['text-align']), rect('main')],
        icon: [pick('main > img', ['border-top-left-radius', 'border-bottom-right-radius']), rect('main > img')],
        heading: pick('h1', ['margin-top', 'margin-bottom', 'margin-left', 'margin-right', 'font-size', 'font-weight']),
        message: pick('#message', ['margin-top', 'margin-bottom', 'min-height', 'font-variant-numeric']),
        error: pick('#error', ['margin-top', 'text-align']),
        detail: pick('#detail', ['max-height', 'overflow-y', 'margin-top', 'margin-bottom', 'padding-top', 'padding-left',
          'border-top-left-radius', 'font-size', 'line-height', 'white-space', 'user-select']),
        detailFont: cs('#detail').fontFamily,
        retry: pick('#retry', ['display', 'padding-top', 'padding-bottom', 'padding-left', 'padding-right', 'border-top-style',
          'border-top-width', 'border-top-left-radius', 'font-size', 'font-weight', 'font-family', 'cursor']),
        retryCentre: (() => {
          const b = retry.getBoundingClientRect();
          const m = el('main').getBoundingClientRect();
          return Math.abs(b.x + b.width / 2 - (m.x + m.width / 2)) < 0.5;
        })(),
        bodyFontFamily: cs('body').fontFamily,
        disabled,
      };
    });
    assert.equal(layout.borderBox, true);
    assert.deepEqual(layout.html, [{ 'margin-top': '0px', 'margin-left': '0px' }, [0, 0, 1280, 840]]);
    assert.deepEqual(layout.body, {
      height: '840px', 'margin-top': '0px', 'margin-left': '0px', 'font-size': '14px', 'line-height': '21px', display: 'grid',
      'align-items': 'safe center', 'justify-items': 'safe center',
      'padding-top': '48px', 'padding-right': '24px', 'padding-bottom': '24px', 'padding-left': '24px', 'user-select': 'none', cursor: 'default',
    });
    assert.equal(layout.bodyFont, 'system-ui, -apple-system, sans-serif');
    assert.deepEqual(layout.drag, [{ position: 'fixed' }, [0, 0, 1280, 40]]);
    assert.equal(layout.main[0]['text-align'], 'center');
    assert.equal(layout.main[1][2], 420);
    assert.equal(layout.main[1][0], (1280 - 420) / 2);
    assert.deepEqual(layout.icon, [{ 'border-top-left-radius': '16px', 'border-bottom-right-radius': '16px' },
      [(1280 - 72) / 2, layout.main[1][1], 72, 72]]);
    assert.deepEqual(layout.heading, { 'margin-top': '16px', 'margin-bottom': '4px', 'margin-left': '0px', 'margin-right': '0px', 'font-size': '18px', 'font-weight': '600' });
    assert.deepEqual(layout.message, { 'margin-top': '0px', 'margin-bottom': '0px', 'min-height': '21px', 'font-variant-numeric': 'tabular-nums' });
    assert.deepEqual(layout.error, { 'margin-top': '20px', 'text-align': 'left' });
    assert.deepEqual(layout.detail, {
      'max-height': '220px', 'overflow-y': 'auto', 'margin-top': '0px', 'margin-bottom': '16px', 'padding-top': '12px', 'padding-left': '12px',
      'border-top-left-radius': '8px', 'font-size': '12px', 'line-height': '17.4px', 'white-space': 'pre-wrap', 'user-select': 'text',
    });
    assert.equal(layout.detailFont, 'ui-monospace, SFMono-Regular, Menlo, monospace');
    assert.deepEqual(layout.retry, {
      display: 'block', 'padding-top': '7px', 'padding-bottom': '7px', 'padding-left': '18px', 'padding-right': '18px',
      'border-top-style': 'none', 'border-top-width': '0px', 'border-top-left-radius': '6px', 'font-size': '14px', 'font-weight': '500',
      'font-family': layout.bodyFontFamily, cursor: 'pointer',
    });
    assert.equal(layout.retryCentre, true);
    assert.deepEqual(layout.disabled, { opacity: '0.5', cursor: 'default' });

    // The progress track and bar, once shown.
    await p.emit(status(2, 'downloading', 'Downloading Quenmark\u2026', 0.5));
    const track = await p.page.evaluate(() => {
      const t = document.getElementById('track');
      const b = document.getElementById('bar');
      const tr = t.getBoundingClientRect();
      const br = b.getBoundingClientRect();
      const prev = document.getElementById('message').getBoundingClientRect();
      const cs = getComputedStyle(t);
      const bs = getComputedStyle(b);
      return {
        size: [tr.width, tr.height],
        centred: Math.abs(tr.x + tr.width / 2 - 640) < 0.5,
        gapAbove: Math.round((tr.y - prev.bottom) * 100) / 100,
        track: [cs.borderTopLeftRadius, cs.overflow, cs.position],
        bar: [bs.position, bs.borderTopLeftRadius, br.x - tr.x, br.y - tr.y, br.height],
      };
    });
    assert.deepEqual(track, {
      size: [240, 4], centred: true, gapAbove: 20, track: ['2px', 'hidden', 'relative'], bar: ['absolute', '2px', 0, 0, 4],
    });
    await p.close();

    // A narrow window: the column takes the full width inside the 24-pixel sides.
    // A short one: the column starts 48 pixels down, under the drag strip, and the page scrolls.
    for (const [viewport, expected] of [
      [{ width: 360, height: 840 }, { width: 312, x: 24 }],
      [{ width: 1280, height: 300 }, { width: 420, y: 48 }],
    ]) {
      const q = await followingPage(status(1, 'error', "Quenmark couldn't start", null, 'line\n'.repeat(40)), { viewport });
      const r = await q.page.evaluate(() => {
        const m = document.querySelector('main').getBoundingClientRect();
        return { width: m.width, x: m.x, y: m.y };
      });
      for (const [k, v] of Object.entries(expected)) assert.equal(r[k], v, `${JSON.stringify(viewport)} ${k}`);
      await q.close();
    }
  });

  test('screenshots for review', async () => {
    fs.mkdirSync(shotsDir, { recursive: true });
    const serverLog = [
      'Engine server exited with status 1 before answering http://localhost:47241/healthz',
      '',
      '--- server.log (last lines) ---',
      'node:internal/modules/cjs/loader:1228',
      "  throw err;",
      '  ^',
      "Error: Cannot find module '/home/user/.local/share/co.tovek.quenmark.desktop/bundles/v1.4.0/server.js'",
      '    at Module._resolveFilename (node:internal/modules/cjs/loader:1225:15)',
      '    at Module._load (node:internal/modules/cjs/loader:1051:27)',
    ].join('\n');
    const shots = [
      ['light.png', 'light', status(1, 'starting', 'Starting Quenmark\u2026')],
      ['dark.png', 'dark', status(1, 'starting', 'Starting Quenmark\u2026')],
      ['determinate-light.png', 'light', status(4, 'downloading', 'Downloading Quenmark\u2026', 0.42)],
      ['determinate-dark.png', 'dark', status(4, 'downloading', 'Downloading Quenmark\u2026', 0.42)],
      ['error-light.png', 'light', status(9, 'error', "Quenmark couldn't start", null, serverLog)],
      ['error-dark.png', 'dark', status(9, 'error', "Quenmark couldn't start", null, serverLog)],
    ];
    for (const [file, scheme, shown] of shots) {
      const p = await followingPage(shown, { scheme });
      if (typeof shown.progress === 'number') {
        await p.page.waitForFunction((w) => Math.abs(document.getElementById('bar').getBoundingClientRect().width - w) < 0.05, 240 * 0.42);
      }
      await p.page.screenshot({ path: path.join(shotsDir, file) });
      await p.close();
    }
  });
});
