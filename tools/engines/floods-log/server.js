// Writes about 20 MB of numbered lines, then fails.
const fs = require('fs');
const filler = 'x'.repeat(90);
const chunk = [];
for (let i = 1; i <= 200000; i++) {
  chunk.push(`flood ${i} ${filler}\n`);
  if (chunk.length === 5000) { fs.writeSync(1, chunk.join('')); chunk.length = 0; }
}
fs.writeSync(1, chunk.join(''));
process.exit(2);
