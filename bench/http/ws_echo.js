#!/usr/bin/env node
// WebSocket echo for the HTTP bench, over the npm package `ws`
// (tests/peers/node/node_modules), on 127.0.0.1, compression off.
//   server                       echo server on port 0; prints "PORT <n>";
//                                exits when standard input closes
//   client URL BYTES CONNS SECS  CONNS connections, each with one binary
//                                message of BYTES in flight: sent, echoed,
//                                checked, sent again; after SECS prints
//                                "MESSAGES <echoes> SECONDS <elapsed>"
'use strict';
const path = require('path');
const { WebSocketServer, WebSocket } = require(path.join(__dirname, '..', '..', 'tests', 'peers', 'node',
                                                         'node_modules', 'ws'));

const args = process.argv.slice(2);
const mode = args[0];

if (mode === 'server') {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 0 });
  server.on('listening', () => console.log('PORT ' + server.address().port));
  server.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
} else if (mode === 'client') {
  const url = args[1];
  const bytes = Number(args[2]);
  const connections = Number(args[3]);
  const seconds = Number(args[4]);
  const message = Buffer.alloc(bytes);
  for (let i = 0; i < bytes; ++i) message[i] = (i * 7) & 0xff;
  let echoes = 0;
  let open = 0;
  let started = 0;
  let failed = false;
  const sockets = [];
  const finish = () => {
    const elapsed = (Date.now() - started) / 1000;
    console.log('MESSAGES ' + echoes + ' SECONDS ' + elapsed.toFixed(3));
    for (const ws of sockets) ws.terminate();
    process.exit(failed ? 1 : 0);
  };
  for (let i = 0; i < connections; ++i) {
    const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 0 });
    sockets.push(ws);
    ws.on('open', () => {
      if (++open === connections) {
        started = Date.now();
        setTimeout(finish, seconds * 1000);
        for (const each of sockets) each.send(message, { binary: true });
      }
    });
    ws.on('message', (data) => {
      if (data.length !== bytes) {
        failed = true;
        console.error('echo of ' + data.length + ' bytes, sent ' + bytes);
      }
      ++echoes;
      ws.send(message, { binary: true });
    });
    ws.on('error', (error) => {
      failed = true;
      console.error('client: ' + error.message);
    });
  }
  setTimeout(() => { console.error('client: not all connections opened'); process.exit(1); },
             (seconds + 30) * 1000).unref();
} else {
  console.error('usage: ws_echo.js server | client URL BYTES CONNS SECS');
  process.exit(2);
}
