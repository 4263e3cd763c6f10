// The demo engine: a plain Node.js HTTP server with no npm dependencies.
'use strict';
const http = require('http');

const port = Number(process.env.PORT || 47241);
const host = process.env.HOSTNAME || 'localhost';
const version = process.env.QUENMARK_BUNDLE_VERSION || 'dev';

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The version as a script literal: JSON, with "<" escaped so it cannot close the script.
function scriptLiteral(text) {
  return JSON.stringify(String(text)).replace(/</g, '\\u003c');
}

// The page shows the engine's version and uses the page API as a real engine would: it reads
// the engine update state, offers "Refresh" when a newer engine is ready and "Restart" when a
// newer launcher is installed. Outside Quenmark (a plain browser) it shows the version only.
function page() {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Quenmark</title>
<style>
  :root { color-scheme: light dark; --bg: #f6f7f9; --fg: #1d2430; --muted: #5b6575; --panel: #ffffff; --line: #dde1e7; --accent: #1d2430; --on-accent: #ffffff; }
  @media (prefers-color-scheme: dark) {
    :root { --bg: #111318; --fg: #eef0f4; --muted: #a3abb8; --panel: #1a1d24; --line: #2b303a; --accent: #eef0f4; --on-accent: #111318; }
  }
  * { box-sizing: border-box; }
  body { font-family: system-ui, sans-serif; margin: 0; display: grid; place-items: center;
         min-height: 100vh; background: var(--bg); color: var(--fg); }
  .drag { position: fixed; top: 0; left: 0; width: 100%; height: 40px; }
  main { text-align: center; width: min(440px, 100% - 48px); }
  h1 { font-weight: 600; margin: 0 0 .5rem; }
  .version, .state { color: var(--muted); font-variant-numeric: tabular-nums; margin: 0 0 .25rem; }
  .notice { margin-top: 1.5rem; padding: 14px 16px; border: 1px solid var(--line); border-radius: 10px;
            background: var(--panel); display: flex; align-items: center; gap: 12px; text-align: left; }
  .notice[hidden] { display: none; }
  .notice p { margin: 0; flex: 1; }
  button { border: 0; border-radius: 6px; padding: 7px 16px; font: inherit; font-weight: 500;
           background: var(--accent); color: var(--on-accent); cursor: pointer; }
  button:disabled { opacity: .5; cursor: default; }
  .error { color: #c0392b; margin-top: .75rem; white-space: pre-wrap; text-align: left; font-size: 13px; }
  .error:empty { display: none; }
</style>
</head>
<body>
<div class="drag" data-shell-drag-region></div>
<main>
  <h1>Quenmark</h1>
  <p class="version" id="version">Engine version ${escapeHtml(version)}</p>
  <p class="state" id="state"></p>
  <section class="notice" id="engine-update" hidden>
    <p id="engine-update-text"></p>
    <button id="refresh" type="button">Refresh</button>
  </section>
  <section class="notice" id="app-update" hidden>
    <p id="app-update-text"></p>
    <button id="restart" type="button">Restart</button>
  </section>
  <p class="error" id="error"></p>
</main>
<script>
(function () {
  "use strict";
  var running = ${scriptLiteral(version)};
  var shell = window.__SHELL__;
  function $(id) { return document.getElementById(id); }
  function showError(error) { $("error").textContent = error ? String(error) : ""; }
  if (!shell) {
    $("state").textContent = "Open this page in Quenmark to see its updates.";
    return;
  }

  function showEngineUpdate(pending) {
    var ready = typeof pending === "string" && pending !== "" && pending !== running;
    $("engine-update").hidden = !ready;
    if (ready) $("engine-update-text").textContent = "Quenmark " + pending + " is ready.";
  }
  function showAppUpdate(installed) {
    var ready = typeof installed === "string" && installed !== "";
    $("app-update").hidden = !ready;
    if (ready) $("app-update-text").textContent = "A new launcher (" + installed + ") is installed.";
  }

  function load() {
    shell.invoke("ota_status").then(function (ota) {
      $("state").textContent = ota && ota.activeVersion ? "Installed: " + ota.activeVersion : "";
      showEngineUpdate(ota && ota.pendingVersion);
    }, showError);
    shell.invoke("pending_update").then(showEngineUpdate, showError);
    shell.invoke("app_update_ready").then(showAppUpdate, showError);
  }

  shell.listen("quenmark://update-ready", function (event) {
    showEngineUpdate(event.payload && event.payload.version);
  }).catch(showError);
  shell.listen("quenmark://app-update-ready", function (event) {
    showAppUpdate(event.payload && event.payload.version);
  }).catch(showError);

  // The launcher switches engines and reloads this window; an answer means it could not.
  $("refresh").addEventListener("click", function () {
    var button = $("refresh");
    button.disabled = true;
    button.textContent = "Refreshing\u2026";
    showError("");
    shell.invoke("apply_pending_update").catch(function (error) {
      showError(error);
      button.disabled = false;
      button.textContent = "Refresh";
      load();
    });
  });
  // On success the launcher restarts, and this page goes with it.
  $("restart").addEventListener("click", function () {
    var button = $("restart");
    button.disabled = true;
    showError("");
    shell.invoke("restart_to_update").catch(function (error) {
      showError(error);
      button.disabled = false;
    });
  });

  load();
})();
</script>
</body>
</html>
`;
}

const server = http.createServer((req, res) => {
  const path = (req.url || '/').split('?')[0];
  if (req.method === 'GET' && path === '/healthz') {
    const body = JSON.stringify({ data: { app: 'quenmark', bundleVersion: version } });
    res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
    res.end(body);
    return;
  }
  if ((req.method === 'GET' || req.method === 'HEAD') && (path === '/' || path === '/index.html')) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(req.method === 'HEAD' ? undefined : page());
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
  res.end('Not found\n');
});

server.on('error', (err) => {
  console.error(`Quenmark demo engine v${version}: ${err.message}`);
  process.exit(1);
});

server.listen(port, host, () => {
  console.log(`Quenmark demo engine v${version} listening on http://${host}:${port}`);
});

process.on('exit', (code) => {
  console.log(`Quenmark demo engine v${version} exiting with code ${code}`);
});
