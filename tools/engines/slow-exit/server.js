// A healthy engine that takes half a second to shut down once its input ends, then exits by
// itself and says so in its log.
const fs = require('fs');
process.stdin.removeAllListeners('end');
process.stdin.removeAllListeners('error');
let ending = false;
const shutDown = () => {
  if (ending) return;
  ending = true;
  setTimeout(() => {
    fs.writeSync(1, 'slow-exit finished its shutdown\n');
    process.exit(0);
  }, 500);
};
process.stdin.on('end', shutDown);
process.stdin.on('error', shutDown);
require('http').createServer((req, res) => {
  res.end(JSON.stringify({ data: { app: 'quenmark', bundleVersion: process.env.QUENMARK_BUNDLE_VERSION } }));
}).listen(Number(process.env.PORT), process.env.HOSTNAME, () => console.log('slow-exit listening'));
