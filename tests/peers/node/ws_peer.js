#!/usr/bin/env node
// WebSocket peers over the npm package `ws`, on 127.0.0.1 port 0.
// Prints "PORT <n>" first; exits when standard input closes or after 120 s.
//   echo [--threshold N]   echo server, permessage-deflate with
//                          serverMaxWindowBits 10, clientNoContextTakeover
//                          false, threshold N (the package's default without)
//   client URL             offers server_max_window_bits=10, sends "hello"
//                          and 100000 bytes, prints "EXTENSIONS <answer>" and
//                          "ECHO OK" (or "ECHO BAD"), closes with 1000
'use strict';
const path = require('path');
const { WebSocketServer, WebSocket } = require(path.join(__dirname, 'node_modules', 'ws'));

const args = process.argv.slice(2);
const mode = args[0];
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 120000).unref();

if (mode === 'echo') {
  const at = args.indexOf('--threshold');
  const deflate = { serverMaxWindowBits: 10, clientNoContextTakeover: false };
  if (at >= 0) deflate.threshold = Number(args[at + 1]);
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: deflate, maxPayload: 0 });
  server.on('listening', () => console.log('PORT ' + server.address().port));
  server.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
} else if (mode === 'client') {
  console.log('PORT 1');
  const ws = new WebSocket(args[1], { perMessageDeflate: { serverMaxWindowBits: 10 }, maxPayload: 0 });
  const big = Buffer.alloc(100000);
  for (let i = 0; i < big.length; ++i) big[i] = (i * 7) & 0xff;
  const got = [];
  ws.on('upgrade', (res) => console.log('EXTENSIONS ' + res.headers['sec-websocket-extensions']));
  ws.on('open', () => {
    ws.send('hello');
    ws.send(big);
  });
  ws.on('message', (data, isBinary) => {
    got.push([data, isBinary]);
    if (got.length === 2) {
      const ok = !got[0][1] && got[0][0].toString() === 'hello' && got[1][1] && Buffer.compare(got[1][0], big) === 0;
      console.log(ok ? 'ECHO OK' : 'ECHO BAD');
      ws.close(1000);
    }
  });
  ws.on('error', (e) => console.log('ECHO ERROR ' + e.message));
}
