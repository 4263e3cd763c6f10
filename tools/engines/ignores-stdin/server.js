// A healthy engine that undoes the launcher's stdin guard, so only SIGKILL ends it.
process.stdin.removeAllListeners('end');
process.stdin.removeAllListeners('error');
require('http').createServer((req, res) => {
  res.end(JSON.stringify({ data: { app: 'quenmark', bundleVersion: process.env.QUENMARK_BUNDLE_VERSION } }));
}).listen(Number(process.env.PORT), process.env.HOSTNAME, () => console.log('ignores-stdin listening'));
process.on('exit', (code) => console.log(`ignores-stdin exiting with code ${code}`));
