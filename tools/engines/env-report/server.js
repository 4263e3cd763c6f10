// Reports what the launcher gave it, then serves /healthz like the demo engine.
const fs = require('fs');
const status = fs.readFileSync('/proc/self/status', 'utf8');
const field = (name) => (status.match(new RegExp(`^${name}:\\s*(\\S+)`, 'm')) || [])[1];
const fds = {};
for (const fd of fs.readdirSync('/proc/self/fd')) {
  try { fds[fd] = fs.readlinkSync(`/proc/self/fd/${fd}`); } catch { /* closed while listing */ }
}
fs.writeFileSync('report.json', JSON.stringify({
  argv: process.argv, execArgv: process.execArgv, cwd: process.cwd(), env: process.env,
  sigBlk: field('SigBlk'), sigIgn: field('SigIgn'), fds,
}));
require('http').createServer((req, res) => {
  res.end(JSON.stringify({ data: { app: 'quenmark', bundleVersion: process.env.QUENMARK_BUNDLE_VERSION } }));
}).listen(Number(process.env.PORT), process.env.HOSTNAME);
