// The demo engine: a plain Node.js HTTP server with no npm dependencies.
'use strict';
const http = require('http');

const port = Number(process.env.PORT || 47241);
const host = process.env.HOSTNAME || 'localhost';
const version = process.env.QUENMARK_BUNDLE_VERSION || 'dev';

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page() {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quenmark</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 0; display: grid; place-items: center;
         min-height: 100vh; background: #f6f7f9; color: #1d2430; }
  main { text-align: center; }
  h1 { font-weight: 600; margin: 0 0 .5rem; }
  .version { color: #5b6575; font-variant-numeric: tabular-nums; }
</style>
</head>
<body>
<main>
  <h1>Quenmark</h1>
  <p class="version" id="version">Engine version ${escapeHtml(version)}</p>
</main>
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
