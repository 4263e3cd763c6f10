// Prints lines mixed with bytes that are not UTF-8, then fails.
const fs = require('fs');
fs.writeSync(1, Buffer.from('first line\n'));
fs.writeSync(1, Buffer.from([0x62, 0x61, 0x64, 0x20, 0xff, 0xfe, 0x20, 0xc3, 0x28, 0x0a]));
fs.writeSync(2, Buffer.from('last line\n'));
process.exit(4);
