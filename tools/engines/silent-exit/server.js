// Fails at start-up without a word.
process.exit(1);
