// Loaded before the peer's server (node --expose-gc --require) by bench/run,
// which sends SIGUSR2 before each reading of the peer's memory: a full
// collection then, so that two readings differ by what is live between
// them, not by when V8 last collected.
process.on('SIGUSR2', () => global.gc());
