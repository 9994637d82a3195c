'use strict';
// Stand-in management server for the agent's tests and benchmark: the
// server side of the link, Socket.IO v4 over WebSocket in namespace
// "/pm-agents" (the npm package socket.io installed under testing/socketio).
//
//   node mgmt_server.js [--print-events]
//
// Listens on 127.0.0.1 on a port the kernel picks, prints {"port":N}, then reads one JSON command per line on stdin
// and answers each with one JSON line, in order (a "wait" holds back the
// answers of the commands after it). Exits when stdin closes.
//
// Every event an agent sends is logged as {seq, conn, event, data, ackId,
// bytes} (ackId null for events that ask for no acknowledgement, bytes the
// size of its WebSocket message), taken from the
// frame as it arrived; with --print-events each one is also written to
// stderr as one JSON line, as it arrives.
//
// The server's HTTP endpoints (the catalog, the fleet, support, the update
// manifest and artifacts) answer what an "http", "route" or "serve" command
// set (404 otherwise); every request is logged for "requests".

const fs = require('fs');
const path = require('path');
const http = require('http');
const readline = require('readline');
const upDownCommands = require('../updown.js');
const { Server } = require(path.join(__dirname, '..', 'socketio', 'node_modules', 'socket.io'));

const NSP = '/pm-agents';


const state = {
  mode: 'up',       // 'down': every TCP connection is destroyed on accept
  refuse: null,     // namespace refusal message ("44" packet), or null
  events: [],       // the log
  counts: new Map(),   // event name -> entries of the log
  nextConn: 1,
  connects: 0,      // namespace connections accepted
  replies: new Map(),  // event -> [{emit, data} | {ack}]
  waiters: [],      // {event, count, resolve}
  routes: new Map(),   // "METHOD /path" or "* /path" -> {status, headers, body, file, delayMs, stall}
  requests: [],     // HTTP requests: {method, path, query, headers, authorization, body}
  held: [],         // acknowledgements held back: {event, ack, value}
};

const printEvents = process.argv.includes('--print-events');

// The server's HTTP endpoints (catalog, fleet, support, the update manifest
// and its artifacts), answered as the "http", "route" and "serve" commands
// scripted them and logged for "requests"; other paths get 404.
function serveHTTP(req, res) {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    const url = new URL(req.url, 'http://local');
    const p = url.pathname;
    state.requests.push({
      method: req.method, path: p, query: url.search, headers: req.headers,
      authorization: req.headers.authorization || null, body,
    });
    const r = state.routes.get(`${req.method} ${p}`) || state.routes.get(`* ${p}`);
    if (!r) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('404 page not found\n');
      return;
    }
    if (r.stall) return;  // never answered; the socket closes with the server
    if (r.streamBytes) {
      // A body of that many "x" bytes, written as the client takes it.
      res.writeHead(r.status, Object.assign({ 'Content-Length': r.streamBytes }, r.headers));
      const chunk = Buffer.alloc(1 << 20, 'x');
      let left = r.streamBytes;
      const more = () => {
        while (left > 0) {
          const n = Math.min(left, chunk.length);
          left -= n;
          if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) return res.once('drain', more);
        }
        res.end();
      };
      res.on('close', () => { left = 0; });
      more();
      return;
    }
    const answer = () => {
      let out;
      try {
        out = r.file !== undefined ? fs.readFileSync(r.file) : Buffer.from(r.body);
      } catch (e) {
        res.writeHead(500, { 'Content-Length': 0 });
        res.end();
        return;
      }
      res.writeHead(r.status, Object.assign({ 'Content-Length': out.length }, r.headers));
      res.end(out);
    };
    if (r.delayMs) {
      const t = setTimeout(answer, r.delayMs);
      res.on('close', () => clearTimeout(t));
    } else {
      answer();
    }
  });
}

function bodyText(b) {
  return b === undefined ? '' : typeof b === 'string' ? b : JSON.stringify(b);
}

// Registered before socket.io attaches, which passes it every request that
// is not its own.
const srv = http.createServer(serveHTTP);
const sockets = new Set();
srv.prependListener('connection', (sock) => {
  if (state.mode === 'down') {
    sock.destroy();
    return;
  }
  sockets.add(sock);
  sock.on('close', () => sockets.delete(sock));
});

const io = new Server(srv, { transports: ['websocket'] });

function logEvent(entry) {
  entry.seq = state.events.length;
  state.events.push(entry);
  state.counts.set(entry.event, countOf(entry.event) + 1);
  if (printEvents) process.stderr.write(JSON.stringify(entry) + '\n');
  state.waiters = state.waiters.filter((w) => {
    if (countOf(w.event) < w.count) return true;
    w.resolve();
    return false;
  });
}

// Kept per name, so that a flood of events costs no pass over the log each.
function countOf(event) {
  return state.counts.get(event) || 0;
}

io.engine.on('connection', (eio) => {
  const conn = state.nextConn++;
  eio.corvaneConn = conn;
  // The next ping comes one interval after the opening or the last pong.
  eio.corvanePingBase = Date.now();
  eio.on('packet', (p) => { if (p.type === 'pong') eio.corvanePingBase = Date.now(); });
  eio.transport.socket.on('message', (data, isBinary) => {
    if (isBinary) return;
    const m = /^42\/pm-agents,(\d*)(\[.*)$/s.exec(data.toString());
    if (!m) return;
    let args;
    try { args = JSON.parse(m[2]); } catch (e) { return; }
    logEvent({
      conn, event: args[0], data: args.length > 1 ? args[1] : null, ackId: m[1] === '' ? null : Number(m[1]),
      bytes: data.length,  // the whole WebSocket message
    });
  });
});

const nsp = io.of(NSP);
nsp.use((socket, next) => (state.refuse !== null ? next(new Error(state.refuse)) : next()));
nsp.on('connection', (socket) => {
  state.connects++;
  socket.onAny((event, ...args) => {
    const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
    for (const r of state.replies.get(event) || []) {
      if ('emit' in r) socket.emit(r.emit, r.data);
      else if ('ack' in r && ack) ack(r.ack);
      else if ('ackHeld' in r && ack) state.held.push({ event, ack, value: r.ackHeld });
    }
  });
});

function dropAll() {
  for (const s of sockets) s.destroy();
}

const commands = {
  // {"cmd":"emit","event":E,"data":D}: a server event to every agent.
  emit(c) {
    if ('data' in c) nsp.emit(c.event, c.data);
    else nsp.emit(c.event);
    return {};
  },
  // {"cmd":"flood","event":E,"count":N,"data":D,"index":K,"prefix":P} or
  // {..., "pad":B}: N events E to every agent at once; each carries D with
  // D[K] set to P followed by its number (0, 1, ...) when K is given, or a
  // text of B "x" characters when pad is given.
  flood(c) {
    const pad = c.pad ? 'x'.repeat(c.pad) : null;
    for (let i = 0; i < c.count; i++) {
      let d = pad !== null ? pad : c.data;
      if (c.index) d = Object.assign({}, c.data, { [c.index]: `${c.prefix || ''}${i}` });
      nsp.emit(c.event, d);
    }
    return { sent: c.count };
  },
  // {"cmd":"reply","event":E,"with":[{"emit":E2,"data":D} | {"ack":V}, ...]}:
  // what the server answers to each event E from now on ([] for nothing).
  reply(c) {
    state.replies.set(c.event, c.with || []);
    return {};
  },
  // {"cmd":"release","event":E}: sends the acknowledgements held back for E
  // (scripted as {"ackHeld": V}) in the order the events came.
  release(c) {
    const mine = state.held.filter((h) => h.event === c.event);
    state.held = state.held.filter((h) => h.event !== c.event);
    for (const h of mine) h.ack(h.value);
    return { released: mine.length };
  },
  // {"cmd":"http","method":M,"path":P,"status":S,"headers":{...},"body":B}:
  // the answer to every M P from now on; a body that is not a text is sent
  // as its JSON.
  http(c) {
    state.routes.set(`${c.method || 'GET'} ${c.path}`, { status: c.status || 200, headers: c.headers || {}, body: bodyText(c.body) });
    return {};
  },
  // {"cmd":"requests","path":P}: the HTTP requests received, only P when given.
  requests(c) {
    return { requests: c.path ? state.requests.filter((r) => r.path === c.path) : state.requests };
  },
  // {"cmd":"refuse","message":M}: the namespace is refused with M; null accepts again.
  refuse(c) {
    state.refuse = c.message === undefined ? null : c.message;
    return {};
  },
  // Socket.IO disconnect of every agent ("41/pm-agents," and the transport closes).
  disconnect() {
    let n = 0;
    for (const [, s] of nsp.sockets) { s.disconnect(true); n++; }
    return { disconnected: n };
  },
  // Connections refused: open ones dropped, new ones destroyed on accept.
  ...upDownCommands(state, dropAll),
  // {"cmd":"events","since":K,"event":E}: the log from index K on, only E when given.
  events(c) {
    const list = state.events.slice(c.since || 0);
    return { total: state.events.length, events: c.event ? list.filter((e) => e.event === c.event) : list };
  },
  // {"cmd":"wait","event":E,"count":N,"timeoutMs":T}: answers once N events E
  // were logged in all, or with an error after T ms.
  wait(c) {
    const want = c.count || 1;
    if (countOf(c.event) >= want) return { count: countOf(c.event) };
    return new Promise((resolve) => {
      const w = { event: c.event, count: want, resolve: () => { clearTimeout(timer); resolve({ count: countOf(c.event) }); } };
      const timer = setTimeout(() => {
        state.waiters = state.waiters.filter((x) => x !== w);
        resolve({ error: `timed out with ${countOf(c.event)} of ${want} ${c.event}` });
      }, c.timeoutMs || 10000);
      state.waiters.push(w);
    });
  },
  clear() {
    state.events = [];
    state.counts = new Map();
    return {};
  },
  // {"cmd":"emitBeforePing","event":E,"data":D,"leadMs":L}: E to every agent
  // L ms before the server's next ping to it.
  emitBeforePing(c) {
    const interval = io.engine.opts.pingInterval;
    let delayMs = null;
    for (const [, s] of nsp.sockets) {
      const d = Math.max(0, s.conn.corvanePingBase + interval - (c.leadMs || 0) - Date.now());
      setTimeout(() => ('data' in c ? s.emit(c.event, c.data) : s.emit(c.event)), d);
      delayMs = d;
    }
    return { delayMs };
  },
  // {"cmd":"route","path":P,"status":S,"body":B,"headers":H,"delayMs":D}:
  // what P answers from now on, to any method (B a text or JSON, sent as
  // application/json unless H says otherwise), after D ms.
  route(c) {
    state.routes.set(`* ${c.path}`, {
      status: c.status || 200, body: bodyText(c.body),
      headers: Object.assign({ 'Content-Type': 'application/json' }, c.headers || {}), delayMs: c.delayMs,
    });
    return {};
  },
  // {"cmd":"serve","path":P,"file":F | "body":B | "streamBytes":N,"status":S,"stall":bool}:
  // P answers with the file's bytes (read at each request), the body, or N
  // bytes "x" streamed as the client reads; with stall the request is never
  // answered.
  serve(c) {
    state.routes.set(`* ${c.path}`, {
      file: c.file, body: bodyText(c.body), status: c.status || 200, headers: {}, stall: !!c.stall,
      streamBytes: c.streamBytes || 0,
    });
    return {};
  },
  state() {
    return { connects: state.connects, live: nsp.sockets.size, events: state.events.length, mode: state.mode };
  },
};

function answer(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

let chain = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  chain = chain.then(async () => {
    let cmd;
    try { cmd = JSON.parse(line); } catch (e) { return answer({ error: `bad command: ${e.message}` }); }
    const fn = commands[cmd.cmd];
    if (!fn) return answer({ error: `unknown command ${cmd.cmd}` });
    try {
      const out = await fn(cmd);
      answer(out && out.error ? out : Object.assign({ ok: true }, out));
    } catch (e) {
      answer({ error: e.message });
    }
  });
}).on('close', () => process.exit(0));

srv.on('error', (err) => {
  process.stderr.write(`mgmt_server.js: ${err.message}\n`);
  process.exit(1);
});
srv.listen(0, '127.0.0.1', () => answer({ port: srv.address().port }));
