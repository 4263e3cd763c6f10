// Fails at start-up after printing a few lines to both streams.
for (let i = 1; i <= 15; i++) (i % 2 ? process.stdout : process.stderr).write(`line ${i}\n`);
process.exit(3);
