'use strict';
// Scriptable Socket.IO v4 peer for the server-link tests and benchmark.
//
//   node server.js [--ports 30000-30999|0] [--tls CERT KEY]
//                  [--ping-interval MS] [--ping-timeout MS]
//
// Listens on 127.0.0.1 on the first free port of the range (starting at a
// random offset so that parallel test processes rarely collide), or on a
// port the system picks with "--ports 0", prints {"port":N} on stdout, then reads one JSON command per line on stdin and
// answers each with one JSON line on stdout, in order. Exits when stdin
// closes, so a test that dies takes its peer with it.
//
// The server records every WebSocket text frame it receives (exactly as on
// the wire), every close code, and the TLS server name of each connection.

const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const upDownCommands = require('../updown.js');
const { Server } = require('socket.io');

const NSP = '/pm-agents';

function parseArgs(argv) {
  const o = { lo: 30000, hi: 30999, tls: null, pingInterval: 25000, pingTimeout: 20000 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--ports') {
      const [lo, hi] = argv[++i].split('-').map(Number);
      o.lo = lo; o.hi = hi === undefined ? lo : hi;
    } else if (a === '--tls') {
      o.tls = { cert: argv[++i], key: argv[++i] };
    } else if (a === '--ping-interval') {
      o.pingInterval = Number(argv[++i]);
    } else if (a === '--ping-timeout') {
      o.pingTimeout = Number(argv[++i]);
    } else {
      throw new Error(`unknown argument ${a}`);
    }
  }
  return o;
}

const opts = parseArgs(process.argv.slice(2));

const state = {
  mode: 'up',          // 'down': every new TCP connection is destroyed at once
  refuse: null,        // namespace refusal message, or null
  record: true,        // keep received frames
  frames: [],          // {conn, text}
  closes: [],          // {conn, code}
  servernames: [],     // TLS SNI of each connection ('' when none)
  nextConn: 1,
  conns: new Map(),    // conn id -> {eio, ws, socket}
  rules: new Map(),    // event name -> {mode, value, delayMs}
  twiceRules: 0,       // how many of them answer twice
  counts: new Map(),   // event name -> {count, notifyAt, notifyEvent}
  greet: null,         // {mode, event, fill}: done to every new namespace connection
  admitDelayMs: 0,     // the namespace confirmation waits this long
};

// A string of n "x", the data of an event of a chosen size.
function filler(n) { return 'x'.repeat(n); }

const srv = opts.tls
  ? https.createServer({ cert: fs.readFileSync(opts.tls.cert), key: fs.readFileSync(opts.tls.key) })
  : http.createServer();

const sockets = new Set();
srv.prependListener(opts.tls ? 'secureConnection' : 'connection', (sock) => {
  if (state.mode === 'down') {
    sock.destroy();
    return;
  }
  if (opts.tls) state.servernames.push(sock.servername || '');
  sockets.add(sock);
  sock.on('close', () => sockets.delete(sock));
});
if (opts.tls) {
  // In 'down' mode refuse before the TLS handshake as well.
  srv.prependListener('connection', (sock) => {
    if (state.mode === 'down') sock.destroy();
  });
}

const io = new Server(srv, {
  pingInterval: opts.pingInterval,
  pingTimeout: opts.pingTimeout,
  transports: ['websocket'],
});

// Raw frames and close codes, seen below Engine.IO.
io.engine.on('connection', (eio) => {
  const id = state.nextConn++;
  const ws = eio.transport.socket;
  const entry = { eio, ws, socket: null };
  state.conns.set(id, entry);
  eio.corvaneId = id;
  ws.on('message', (data, isBinary) => {
    // Nothing to keep or answer twice (the benchmark): this hook costs the
    // server nothing more than Socket.IO's own work on the frame.
    if (!state.record && state.twiceRules === 0) return;
    const text = isBinary ? `<binary ${data.length}>` : data.toString();
    if (state.record) state.frames.push({ conn: id, text });
    if (state.twiceRules === 0) return;
    // A second acknowledgement for the same id, written after the real one.
    const m = /^42\/pm-agents,(\d+)(\[.*)$/s.exec(text);
    if (m) {
      let name = null;
      try { name = JSON.parse(m[2])[0]; } catch (e) { /* not ours to judge */ }
      const rule = state.rules.get(name);
      if (rule && rule.mode === 'twice') {
        // Socket.IO handles the event on a later tick; go after its ack.
        setImmediate(() => {
          eio.write(`3${NSP},${m[1]}${JSON.stringify([rule.second !== undefined ? rule.second : null])}`);
        });
      }
    }
  });
  ws.on('close', (code) => {
    state.closes.push({ conn: id, code });
    state.conns.delete(id);
  });
});

const nsp = io.of(NSP);
nsp.use((socket, next) => {
  const admit = () => {
    if (state.refuse !== null) next(new Error(state.refuse));
    else next();
  };
  if (state.admitDelayMs > 0) setTimeout(admit, state.admitDelayMs);
  else admit();
});
nsp.on('connection', (socket) => {
  const id = socket.conn.corvaneId;
  const entry = state.conns.get(id);
  if (entry) entry.socket = socket;
  const greet = state.greet;
  if (greet && greet.mode === 'drop' && entry) {
    // After the confirmation has gone out.
    setImmediate(() => entry.ws.terminate());
  } else if (greet && greet.mode === 'emit') {
    socket.emit(greet.event, filler(greet.fill || 0));
  }
  socket.onAny((event, ...args) => {
    const c = state.counts.get(event);
    if (c) {
      c.count++;
      if (c.notifyAt && c.count === c.notifyAt) socket.emit(c.notifyEvent, { count: c.count });
    }
    const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
    if (!ack) return;
    const rule = state.rules.get(event) || { mode: 'echo' };
    const value = rule.mode === 'echo' || rule.value === undefined ? args[0] : rule.value;
    switch (rule.mode) {
      case 'none':
        break;
      case 'late':
        setTimeout(() => ack(value), (rule.delayMs || 0) + Math.random() * (rule.jitterMs || 0));
        break;
      default:  // echo, value, twice (the second one is written raw, above)
        ack(value);
    }
  });
});

function liveEntries(conn) {
  const all = [...state.conns.entries()];
  return conn ? all.filter(([id]) => id === conn) : all;
}

function dropAll() {
  for (const [, e] of state.conns) e.ws.terminate();
  for (const s of sockets) s.destroy();
}

const commands = {
  // {"cmd":"emit","event":E,"data":D}: a server event to every client;
  // with "fill":N instead of data, the data is a string of N "x".
  emit(c) {
    if ('fill' in c) nsp.emit(c.event, filler(c.fill));
    else if ('data' in c) nsp.emit(c.event, c.data);
    else nsp.emit(c.event);
    return {};
  },
  // {"cmd":"raw","text":T[,"conn":N]}: one text frame, exactly T.
  raw(c) {
    const list = liveEntries(c.conn);
    for (const [, e] of list) e.ws.send(c.text);
    return { sent: list.length };
  },
  // {"cmd":"ack","event":E,"mode":"echo|value|none|late|twice","value":V,"second":V2,
  //  "delayMs":N,"jitterMs":N}
  // answers events named E that ask for an acknowledgement; without "value"
  // the event's data is echoed.
  ack(c) {
    state.rules.set(c.event, {
      mode: c.mode, value: c.value, second: c.second, delayMs: c.delayMs, jitterMs: c.jitterMs,
    });
    state.twiceRules = [...state.rules.values()].filter((r) => r.mode === 'twice').length;
    return {};
  },
  // {"cmd":"greet","mode":"drop"|"emit"|null,"event":E,"fill":N}: every new
  // namespace connection is dropped right after its confirmation, or gets
  // event E with a string of N "x"; null greets no more.
  greet(c) {
    state.greet = c.mode ? { mode: c.mode, event: c.event, fill: c.fill } : null;
    return {};
  },
  // {"cmd":"admit","delayMs":N}: namespace confirmations wait N ms.
  admit(c) {
    state.admitDelayMs = c.delayMs || 0;
    return {};
  },
  // {"cmd":"refuse","message":M} refuses the namespace with "44"; message null accepts again.
  refuse(c) {
    state.refuse = c.message === undefined ? null : c.message;
    return {};
  },
  // Socket.IO disconnect ("41/pm-agents," then the transport closes).
  disconnect() {
    let n = 0;
    for (const [, e] of state.conns) {
      if (e.socket) { e.socket.disconnect(true); n++; }
    }
    return { disconnected: n };
  },
  // The TCP connection goes away without a close frame.
  drop() {
    const n = state.conns.size;
    dropAll();
    return { dropped: n };
  },
  // {"cmd":"stall"}: the server stops reading every live connection (its
  // TCP window fills, so a client's writes block).
  stall() {
    for (const [, e] of state.conns) e.ws._socket.pause();
    return { stalled: state.conns.size };
  },
  // {"cmd":"resume"}: reading again after a stall.
  resume() {
    for (const [, e] of state.conns) e.ws._socket.resume();
    return { resumed: state.conns.size };
  },
  // {"cmd":"close","code":N}: a WebSocket close frame from the server.
  close(c) {
    for (const [, e] of state.conns) e.ws.close(c.code || 1000);
    return {};
  },
  // Server unreachable: connections dropped, new ones destroyed on accept.
  ...upDownCommands(state, dropAll),
  // {"cmd":"restart","downMs":N}: down, then up again after N ms.
  restart(c) {
    state.mode = 'down';
    dropAll();
    setTimeout(() => { state.mode = 'up'; }, c.downMs || 0);
    return {};
  },
  // {"cmd":"set","pingInterval":MS,"pingTimeout":MS}: for pings scheduled from now on.
  set(c) {
    if (c.pingInterval !== undefined) io.engine.opts.pingInterval = c.pingInterval;
    if (c.pingTimeout !== undefined) io.engine.opts.pingTimeout = c.pingTimeout;
    if (c.record !== undefined) state.record = c.record;
    return {};
  },
  // {"cmd":"frames","since":K}: frames received from index K on.
  frames(c) {
    const since = c.since || 0;
    return { total: state.frames.length, frames: state.frames.slice(since) };
  },
  clear() {
    state.frames = [];
    state.closes = [];
    state.servernames = [];
    return {};
  },
  state() {
    return {
      conns: state.nextConn - 1,
      live: state.conns.size,
      frames: state.frames.length,
      closes: state.closes,
      servernames: state.servernames,
      mode: state.mode,
    };
  },
  // {"cmd":"count","event":E,"notifyAt":N,"notifyEvent":E2}: counts events named E
  // from now on; when the count reaches N, emits E2 to the sender.
  count(c) {
    const prev = state.counts.get(c.event);
    if (c.notifyAt !== undefined) {
      state.counts.set(c.event, { count: 0, notifyAt: c.notifyAt, notifyEvent: c.notifyEvent });
    }
    return { count: prev ? prev.count : 0 };
  },
};

function answer(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (!line.trim()) return;
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    answer({ error: `bad command: ${e.message}` });
    return;
  }
  const fn = commands[cmd.cmd];
  if (!fn) {
    answer({ error: `unknown command ${cmd.cmd}` });
    return;
  }
  try {
    answer(Object.assign({ ok: true }, fn(cmd)));
  } catch (e) {
    answer({ error: e.message });
  }
});
rl.on('close', () => process.exit(0));

// A port taken by another test process gives EADDRINUSE: try the next one.
// The answer names the port actually bound.
let tries = 0;
let port = 0;
function onListenError(err) {
  if ((err.code === 'EADDRINUSE' || err.code === 'EACCES') && ++tries <= opts.hi - opts.lo) {
    listen(port >= opts.hi ? opts.lo : port + 1);
    return;
  }
  process.stderr.write(`server.js: ${err.message}\n`);
  process.exit(1);
}
srv.once('listening', () => {
  srv.removeListener('error', onListenError);
  answer({ port: srv.address().port });
});
function listen(p) {
  port = p;
  srv.once('error', onListenError);
  srv.listen(p, '127.0.0.1');
}
listen(opts.lo === 0 ? 0 : opts.lo + Math.floor(Math.random() * (opts.hi - opts.lo + 1)));
