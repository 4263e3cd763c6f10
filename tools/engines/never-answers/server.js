// Accepts connections but never answers a request.
require('http').createServer(() => {}).listen(Number(process.env.PORT), process.env.HOSTNAME,
  () => console.log('never-answers listening'));
