#!/usr/bin/env node
// Holds a TCP port like a stale engine would, for tests of port clearing.
//   node port-holder.js <address> [port] [--ignore-sigterm]
// Prints "listening" once the port is bound. Exits on SIGTERM unless --ignore-sigterm is given,
// in which case only SIGKILL ends it.
'use strict';
const args = process.argv.slice(2);
const address = args[0] || '127.0.0.1';
const port = Number(args.find((a, i) => i > 0 && /^\d+$/.test(a)) || 47241);
if (args.includes('--ignore-sigterm')) process.on('SIGTERM', () => {});
const server = require('net').createServer((socket) => socket.end());
server.on('error', (err) => { console.error(`port-holder: ${err.message}`); process.exit(1); });
server.listen({ port, host: address, ipv6Only: address.includes(':') }, () => console.log('listening'));
