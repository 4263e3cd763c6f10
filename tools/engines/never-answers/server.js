// Accepts connections but never answers a request. For each connection the client closes, it
// appends to ./held.log how many milliseconds it held it open.
const fs = require('fs');
const server = require('http').createServer(() => {});
server.on('connection', (socket) => {
  const opened = Date.now();
  socket.on('close', () => fs.appendFileSync('held.log', `${Date.now() - opened}\n`));
});
server.listen(Number(process.env.PORT), process.env.HOSTNAME, () => console.log('never-answers listening'));
