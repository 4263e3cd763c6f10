// Answers /healthz with the status in ./reply-status (default 200) and the body in ./reply.json.
const fs = require('fs');
const read = (name, fallback) => { try { return fs.readFileSync(name, 'utf8'); } catch { return fallback; } };
require('http').createServer((req, res) => {
  res.writeHead(Number(read('reply-status', '200')), { 'content-type': 'application/json' });
  res.end(read('reply.json', '{}'));
}).listen(Number(process.env.PORT), process.env.HOSTNAME, () => console.log('fixed-reply listening'));
