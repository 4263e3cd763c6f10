// The end-to-end tests' engine: a real engine (health check, a page on "/") whose page tries the
// page API the way an engine's page may, and reports what it saw to this server, which appends
// each report as a JSON line to the file named by QUENMARK_E2E_REPORTS (the launcher passes its
// environment on to the engine). When an engine update is pending, the page applies it.
'use strict';
const fs = require('fs');
const http = require('http');

const port = Number(process.env.PORT || 47241);
const host = process.env.HOSTNAME || 'localhost';
const version = process.env.QUENMARK_BUNDLE_VERSION || 'dev';
const reports = process.env.QUENMARK_E2E_REPORTS;

function page() {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quenmark</title>
<style>body{font:16px system-ui,sans-serif;margin:0;display:grid;place-items:center;min-height:100vh;background:#eef6ee}</style>
</head><body><main><h1>Test engine</h1><p id="version">Engine version ${version.replace(/[^A-Za-z0-9+._-]/g, '')}</p></main>
<script>
(async function () {
  const S = window.__SHELL__;
  const report = (kind, data) => fetch('/report', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(Object.assign({ kind: kind, location: location.href }, data || {})),
  });
  const seen = { api: typeof S, members: S ? [typeof S.log, typeof S.notification, typeof S.updater] : [] };
  if (!S) return report('loaded', seen);
  async function attempt(name, command) {
    try { seen[name] = await S.invoke(command); } catch (e) { seen[name + 'Error'] = String(e); }
  }
  let applying = false;
  async function apply(pending) {
    if (applying) return;
    applying = true;
    await report('applying', { pending: pending });
    try {
      await S.invoke('apply_pending_update');
    } catch (e) {
      applying = false;
      await report('apply-failed', { error: String(e) });
    }
  }
  // Listening before asking, so that an update that becomes ready in between still arrives; it
  // is applied once the page has reported what it saw.
  let loaded = false, ready = null;
  await S.listen('quenmark://update-ready', (event) => {
    report('update-ready', { payload: event.payload });
    ready = event.payload && event.payload.version;
    if (loaded) apply(ready);
  });
  await attempt('status', 'launcher_status');
  await attempt('ota', 'ota_status');
  await attempt('pending', 'pending_update');
  await attempt('appUpdate', 'app_update_ready');
  await attempt('retry', 'launcher_retry');
  await report('loaded', seen);
  loaded = true;
  if (ready || seen.pending) apply(ready || seen.pending);
})();
</script></body></html>
`;
}

function record(body) {
  let entry;
  try {
    entry = JSON.parse(body);
  } catch (_) {
    return false;
  }
  entry.engineVersion = version;
  entry.enginePid = process.pid;
  if (reports) fs.appendFileSync(reports, JSON.stringify(entry) + '\n');
  return true;
}

const server = http.createServer((req, res) => {
  const path = (req.url || '/').split('?')[0];
  if (req.method === 'GET' && path === '/healthz') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ data: { app: 'quenmark', bundleVersion: version } }));
    return;
  }
  if (req.method === 'GET' && path === '/') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(page());
    return;
  }
  if (req.method === 'POST' && path === '/report') {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      res.writeHead(record(body) ? 204 : 400);
      res.end();
    });
    return;
  }
  res.writeHead(404);
  res.end();
});

server.listen(port, host, () => console.log(`e2e engine v${version} listening on http://${host}:${port}`));
