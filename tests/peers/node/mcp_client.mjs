#!/usr/bin/env node
// An MCP client of the reference SDK against the bridge, for the end-to-end
// suite (tests/peers/mcp_bridge_e2e.py drives it and judges its output).
//   --sdk <alias>   mcp-sdk-2025-06-18 or mcp-sdk-latest (tests/peers/node)
//   --url <u>       the bridge's MCP endpoint
//   --token <t>     sent as "Authorization: Bearer <t>" ("" for none)
//   --case <name>   connect | upstream | failures | concurrency | guard |
//                   sessions | https
//   --services <ids>  the services of the upstream case, comma-separated
//                   (default up,up-sse,tls)
// Prints one JSON line per step: {"step": <name>, ...}; a failed step prints
// {"step": <name>, "error": {"code": c, "message": m}} and the case goes on
// where it can. Lines the driver sends on standard input ("GO") pace the
// concurrency case. Exits 0 once the case ran, 2 on bad arguments.
import readline from 'node:readline';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const sdk = option('--sdk', 'mcp-sdk-latest');
const url = option('--url', '');
const token = option('--token', '');
const caseName = option('--case', 'connect');
const upstreamServices = option('--services', 'up,up-sse,tls').split(',').filter((id) => id);
if (!url) {
  console.error('usage: mcp_client.mjs --sdk <alias> --url <u> --token <t> --case <name>');
  process.exit(2);
}

const { Client } = await import(sdk + '/client/index.js');
const { StreamableHTTPClientTransport } = await import(sdk + '/client/streamableHttp.js');

const say = (line) => process.stdout.write(JSON.stringify(line) + '\n');
const errorOf = (error) => ({ code: error && error.code !== undefined ? error.code : null, message: String(error && error.message) });

// Lines from the driver, taken in order by waitLine().
const lines = [];
const waiters = [];
const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (waiters.length) waiters.shift()(line);
  else lines.push(line);
});
const waitLine = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiters.push(resolve)));

// Every HTTP exchange of the transports: method and status, in order.
const exchanges = [];
const recordingFetch = async (target, init) => {
  const response = await fetch(target, init);
  exchanges.push({ method: (init && init.method) || 'GET', status: response.status });
  return response;
};

const authHeaders = (withToken) => (withToken ? { Authorization: 'Bearer ' + withToken } : {});

async function connect(withToken = token) {
  const transport = new StreamableHTTPClientTransport(new URL(url),
    { requestInit: { headers: authHeaders(withToken) }, fetch: recordingFetch });
  const client = new Client({ name: 'ry-e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

// A step that prints its outcome; the value, or undefined after an error.
async function step(name, run, extra = {}) {
  try {
    const value = await run();
    say({ step: name, ...extra, result: value });
    return value;
  } catch (error) {
    say({ step: name, ...extra, error: errorOf(error) });
    return undefined;
  }
}

const callTool = (client, name, toolArgs = {}) => client.callTool({ name, arguments: toolArgs });

let nextId = 1;
function rpc(client, serviceId, request, sessionId = '', protocolVersion = '') {
  const toolArgs = { serviceId, request: { jsonrpc: '2.0', ...request } };
  if (sessionId) toolArgs.sessionId = sessionId;
  if (protocolVersion) toolArgs.protocolVersion = protocolVersion;
  return callTool(client, 'bridge.rpc', toolArgs);
}

// initialize and notifications/initialized through bridge.rpc; the
// upstream's session id ('' when it gave none).
async function upstreamSession(client, serviceId, print = true) {
  const run = () => rpc(client, serviceId, {
    id: nextId++,
    method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'ry-e2e', version: '1.0.0' } },
  });
  const opened = print ? await step('initialize', run, { service: serviceId }) : await run();
  const sessionId = opened && opened.structuredContent ? opened.structuredContent.mcpSessionId || '' : '';
  const notify = () => rpc(client, serviceId, { method: 'notifications/initialized' }, sessionId, '2025-06-18');
  if (print) await step('initialized', notify, { service: serviceId });
  else await notify();
  return sessionId;
}

const echo = (client, serviceId, sessionId, text) => rpc(client, serviceId,
  { id: nextId++, method: 'tools/call', params: { name: 'echo', arguments: { text } } }, sessionId, '2025-06-18');
const slow = (client, serviceId, sessionId, slowArgs) => rpc(client, serviceId,
  { id: nextId++, method: 'tools/call', params: { name: 'slow', arguments: slowArgs } }, sessionId, '2025-06-18');

async function connected() {
  const session = await step('connect', async () => {
    const made = await connect();
    return { protocolVersion: made.transport.protocolVersion, serverInfo: made.client.getServerVersion() };
  });
  return session === undefined ? undefined : session;
}

const cases = {
  async connect() {
    const { client, transport } = await connect();
    say({ step: 'connect', result: { protocolVersion: transport.protocolVersion, serverInfo: client.getServerVersion(),
      instructions: client.getInstructions() } });
    await step('tools', async () => (await client.listTools()).tools.map((tool) => tool.name));
    await step('list_services', () => callTool(client, 'bridge.list_services'));
    await step('get_service', () => callTool(client, 'bridge.get_service', { serviceId: 'up' }));
    await client.close();
  },

  async upstream() {
    const { client } = await connect();
    for (const serviceId of upstreamServices) {
      const sessionId = await upstreamSession(client, serviceId);
      await step('echo', () => echo(client, serviceId, sessionId, '42'), { service: serviceId });
    }
    await client.close();
  },

  async failures() {
    const { client } = await connect();
    // "short" is the same upstream as "up" with a 250 ms limit: the session
    // opens through "up", so only the slow call meets the limit.
    const upSession = await upstreamSession(client, 'up', false);
    await step('call', () => slow(client, 'short', upSession, { ms: 3000 }), { service: 'short' });
    for (const serviceId of ['off', 'ftp', 'dead', 'cut', 'err', 'big'])
      await step('call', () => rpc(client, serviceId, { id: nextId++, method: 'ping' }), { service: serviceId });
    await step('echo', () => echo(client, 'up', upSession, 'still'), { service: 'up' });
    await client.close();
  },

  async concurrency() {
    const a = await connect();
    const b = await connect();
    const sessionA = await upstreamSession(a.client, 'up-long', false);
    const sessionB = await upstreamSession(b.client, 'up', false);

    // A waits on a held call; B's answers and a fast echo all come first.
    const order = [];
    const slowA = slow(a.client, 'up-long', sessionA, { hold: true }).then((result) => {
      order.push('A');
      return result;
    });
    say({ step: 'held', count: 1 });
    await waitLine();
    for (let i = 0; i < 20; ++i) {
      await b.client.ping();
      order.push('ping');
      await b.client.listTools();
      order.push('list');
    }
    const fast = await echo(b.client, 'up', sessionB, 'fast');
    order.push('echo');
    say({ step: 'during', order: [...order], echo: fast });
    await waitLine();
    const resultA = await slowA;
    say({ step: 'order', order, slow: resultA });

    // 64 held calls take every place: the 65th is refused at once, a ping is
    // still answered, and once they end calls work again.
    const held = [];
    for (let i = 0; i < 64; ++i) held.push(slow(a.client, 'up-long', sessionA, { hold: true }).catch(errorOf));
    say({ step: 'held', count: 64 });
    await waitLine();
    await step('refused', () => echo(b.client, 'up', sessionB, 'over'));
    await step('ping', () => b.client.ping());
    say({ step: 'refused-done' });
    await waitLine();
    const results = await Promise.all(held);
    say({ step: 'held-results', ok: results.filter((r) => r && r.structuredContent && r.structuredContent.statusCode === 200 && !r.isError).length,
      sample: results.find((r) => !(r && r.structuredContent && r.structuredContent.statusCode === 200 && !r.isError)) || null });
    await step('later', () => echo(b.client, 'up', sessionB, 'later'));
    await a.client.close();
    await b.client.close();
  },

  async guard() {
    // The client connects after refused browser origins (not counted).
    await connected();
    // A wrong token: the connect fails with 401 (the driver then retries raw).
    await step('wrong-token', async () => {
      const made = await connect(token + 'x');
      await made.client.close();
      return 'connected';
    });
  },

  async sessions() {
    const { client, transport } = await connect();
    const sessionId = transport.sessionId;
    await step('ping', () => client.ping());
    await step('terminate', async () => {
      exchanges.length = 0;
      await transport.terminateSession();
      return { sessionId, after: transport.sessionId || '', exchanges: [...exchanges] };
    });
    // The ended session's id once more, as a plain POST.
    await step('after-terminate', async () => {
      const response = await fetch(url, {
        method: 'POST',
        headers: { ...authHeaders(token), 'content-type': 'application/json', accept: 'application/json, text/event-stream',
          'mcp-session-id': sessionId, 'mcp-protocol-version': transport.protocolVersion },
        body: JSON.stringify({ jsonrpc: '2.0', id: 99, method: 'ping' }),
      });
      return { status: response.status, body: await response.text() };
    });
    await client.close();
  },

  async https() {
    const { client, transport } = await connect();
    say({ step: 'connect', result: { protocolVersion: transport.protocolVersion, serverInfo: client.getServerVersion() } });
    await step('ping', () => client.ping());
    await step('tools', async () => (await client.listTools()).tools.map((tool) => tool.name));
    await client.close();
  },
};

if (!cases[caseName]) {
  console.error('unknown case ' + caseName);
  process.exit(2);
}
try {
  await cases[caseName]();
} catch (error) {
  say({ step: 'fatal', error: errorOf(error) });
}
process.exit(0);
