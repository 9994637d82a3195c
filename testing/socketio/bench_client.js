'use strict';
// The npm socket.io-client doing the benchmark's work, for comparison:
//   node bench_client.js URL N [IN_FLIGHT [SERVER_PID]]
// Sends N fire-and-forget events (timed until the server reports it has all
// of them with "bench:reached"), then N acknowledged events one after the
// other, then N acknowledged events with IN_FLIGHT (64) awaiting their
// acknowledgement at any time, and prints {"ffSeconds":…,"ackSeconds":…,
// "pipelinedSeconds":…,"server":{…},"peakRssMB":…}, "server" being what
// SERVER_PID did through the pipelined phase (see serverLoad).
const fs = require('fs');
const { io } = require('socket.io-client');

const [url, nText, inFlightText, serverPid] = process.argv.slice(2);
const n = Number(nText);
const inFlight = Number(inFlightText || 64);
const payload = (i) => ({ seq: i, agentVersion: '2.4.7', uptime: 12345, printers: 3 });

const socket = io(`${url}/pm-agents`, { transports: ['websocket'], reconnection: false });
// The server's main thread and process through /proc (as ws_bench reads
// them for its own client): CPU time, sleeps, read and write calls.
const serverLoad = () => {
  if (!serverPid) return { cpuSeconds: 0, sleeps: 0, reads: 0, writes: 0 };
  const dir = `/proc/${serverPid}/`;
  const field = (text, key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(text)[1]);
  const ioText = fs.readFileSync(dir + 'io', 'utf8');
  return {
    cpuSeconds: Number(fs.readFileSync(dir + 'schedstat', 'utf8').split(' ')[0]) / 1e9,
    sleeps: field(fs.readFileSync(dir + 'status', 'utf8'), 'voluntary_ctxt_switches'),
    reads: field(ioText, 'syscr'),
    writes: field(ioText, 'syscw'),
  };
};
socket.on('connect_error', (e) => {
  process.stderr.write(`bench_client: ${e.message}\n`);
  process.exit(1);
});
socket.on('connect', async () => {
  const reached = new Promise((resolve) => socket.once('bench:reached', resolve));
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) socket.emit('bench:ff', payload(i));
  await reached;
  const t1 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await socket.emitWithAck('bench:ack', payload(i));
  const before = serverLoad();
  const t2 = process.hrtime.bigint();
  let next = 0;
  const lane = async () => {
    while (next < n) await socket.emitWithAck('bench:ack', payload(next++));
  };
  await Promise.all(Array.from({ length: inFlight }, lane));
  const t3 = process.hrtime.bigint();
  const after = serverLoad();
  // The peak of the process's resident set, as the kernel kept it.
  const hwm = /VmHWM:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  process.stdout.write(JSON.stringify({
    ffSeconds: Number(t1 - t0) / 1e9,
    ackSeconds: Number(t2 - t1) / 1e9,
    pipelinedSeconds: Number(t3 - t2) / 1e9,
    server: Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - before[k]])),
    peakRssMB: hwm ? Number(hwm[1]) / 1024 : process.memoryUsage().rss / 1048576,
  }) + '\n');
  socket.close();
  process.exit(0);
});
