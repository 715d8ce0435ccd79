#!/usr/bin/env node
// An upstream MCP service for the bridge's tests, on the reference SDK of
// the "2025-06-18" line, on 127.0.0.1 port 0 (node:https with --cert/--key).
// Prints "PORT <n>" first and "CALL <tool>" per tool call; exits when
// standard input closes or after its lifetime.
//   --mode json|sse   JSON answers, or one event stream per POST (default sse)
//   --token T         401 without "Authorization: Bearer T"
//   --lifetime S      seconds before it exits on its own (default 120)
// Tools: "echo" answers its "text" argument as text content (its type kept:
// a string "42" must come back as "42"); "slow" waits "ms", then answers
// "done"; "slow" with "hold": true waits until a "RELEASE" line arrives on
// standard input, so a driver decides when waiting calls end. One stateful
// transport per session.
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import readline from 'node:readline';
import { Server } from 'mcp-sdk-2025-06-18/server/index.js';
import { StreamableHTTPServerTransport } from 'mcp-sdk-2025-06-18/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema, isInitializeRequest } from 'mcp-sdk-2025-06-18/types.js';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const mode = option('--mode', 'sse');
const token = option('--token', '');
const cert = option('--cert', '');
const key = option('--key', '');

const lifetimeS = Number(option('--lifetime', '120')) || 120;

let held = [];
const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (line.trim() !== 'RELEASE') return;
  const waiting = held;
  held = [];
  for (const release of waiting) release();
});
input.on('close', () => process.exit(0));
setTimeout(() => process.exit(0), lifetimeS * 1000).unref();

function makeServer() {
  const server = new Server({ name: 'ry-upstream', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
      { name: 'echo', inputSchema: { type: 'object', properties: { text: {} } } },
      { name: 'slow', inputSchema: { type: 'object', properties: { ms: { type: 'number' }, hold: { type: 'boolean' } } } },
    ],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const name = request.params.name;
    const input = request.params.arguments || {};
    console.log('CALL ' + name);
    if (name === 'slow') {
      if (input.hold === true) await new Promise((resolve) => held.push(resolve));
      else await new Promise((resolve) => setTimeout(resolve, Number(input.ms) || 0));
      return { content: [{ type: 'text', text: 'done' }] };
    }
    if (name === 'echo') {
      const text = typeof input.text === 'string' ? input.text : JSON.stringify(input.text);
      return { content: [{ type: 'text', text }], structuredContent: { text: input.text } };
    }
    return { content: [{ type: 'text', text: 'unknown tool' }], isError: true };
  });
  return server;
}

const transports = new Map();

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

async function handle(req, res) {
  if (token && req.headers.authorization !== 'Bearer ' + token) {
    res.writeHead(401, { 'content-type': 'application/json' }).end('{"error":"unauthorized"}');
    return;
  }
  const text = req.method === 'POST' ? await readBody(req) : '';
  let body;
  try {
    body = text ? JSON.parse(text) : undefined;
  } catch {
    res.writeHead(400).end('bad json');
    return;
  }
  const sessionId = req.headers['mcp-session-id'];
  let transport = sessionId ? transports.get(sessionId) : undefined;
  if (!transport) {
    if (sessionId || !isInitializeRequest(body)) {
      res.writeHead(sessionId ? 404 : 400, { 'content-type': 'application/json' })
        .end('{"jsonrpc":"2.0","error":{"code":-32000,"message":"No session"},"id":null}');
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: mode === 'json',
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId) transports.delete(transport.sessionId);
    };
    await makeServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

const listener = (req, res) => {
  handle(req, res).catch((error) => {
    if (!res.headersSent) res.writeHead(500).end(String(error));
  });
};
const server = cert ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, listener)
  : http.createServer(listener);
server.listen(0, '127.0.0.1', () => console.log('PORT ' + server.address().port));
