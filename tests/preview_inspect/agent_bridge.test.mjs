// The agent bridge's logic that needs no layout, run in a bare script context with small fakes of
// the browser objects it touches: the request recorder, the dispatcher and the message gate.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
const scripts = join(here, '..', '..', 'src', 'preview_inspect', 'page_scripts');
const source = (name) => readFileSync(join(scripts, name), 'utf8');
const PLACEHOLDER = '/*zorv-host-origins*/ []';
const OURS = '["ambrel://localhost","http://ambrel.localhost","https://ambrel.localhost"]';
const settle = () => new Promise((resolve) => setImmediate(resolve));

function bridge({ origins = OURS, fetch } = {}) {
  const listeners = {};
  const posted = [];
  const parent = { failures: 0, postMessage(message, target) {
    if (this.failures > 0) {
      this.failures -= 1;
      throw new Error('DataCloneError');
    }
    posted.push([structuredClone(message), target]);  // as the browser clones it
  } };
  const ctx = {
    URL, TextDecoder,
    location: { href: 'http://127.0.0.1:9/page.html', origin: 'http://127.0.0.1:9' },
    performance: { now: () => 0, getEntriesByType: () => [] },
    fetch,
    parent,
    addEventListener(type, fn) { (listeners[type] ||= []).push(fn); },
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  vm.runInContext(source('agent_bridge.js').replace(PLACEHOLDER, origins), ctx);
  const send = (data, { from = parent, origin = 'ambrel://localhost' } = {}) =>
    listeners.message.forEach((fn) => fn({ data, source: from, origin }));
  const ask = async (op, args, how) => {
    posted.length = 0;
    send({ source: 'zorv-preview-agent-host', id: 'q', op, args }, how);
    await settle();
    return posted.slice();
  };
  return { ctx, parent, posted, send, ask, run: (code) => vm.runInContext(code, ctx) };
}

test('placeholders: the origins list is the first occurrence in each script', () => {
  for (const name of ['agent_bridge.js', 'element_inspector.js']) {
    const text = source(name);
    const declared = 'var HOST_ORIGINS = ' + PLACEHOLDER + ';';
    assert.equal(text.indexOf(PLACEHOLDER), text.indexOf(declared) + 'var HOST_ORIGINS = '.length, name);
  }
});

test('fetch bodies are cut from a clone; the page reads its own response whole', async () => {
  const b = bridge({ fetch: async () => new Response('x'.repeat(50000), { headers: { 'content-type': 'application/json' } }) });
  const text = await b.run("fetch('/big.json').then((r) => r.text())");
  assert.equal(text.length, 50000);
  await settle();
  const [[reply, target]] = await b.ask('network', { requestId: 'r1' });
  assert.equal(target, 'ambrel://localhost');
  assert.equal(reply.ok, true);
  const request = reply.result.request;
  assert.deepEqual([request.type, request.method, request.url, request.status, request.contentType],
    ['fetch', 'GET', 'http://127.0.0.1:9/big.json', 200, 'application/json']);
  assert.equal(request.body, 'x'.repeat(20000) + '\u2026');
});

test('content types: only textual bodies are kept, never an event stream', async () => {
  const cases = [
    ['application/json; charset=utf-8', true], ['text/event-stream', false], ['image/png', false],
    ['application/x-www-form-urlencoded', true], ['application/graphql', true], ['', false],
  ];
  for (const [type, kept] of cases) {
    const headers = type ? { 'content-type': type } : {};
    const b = bridge({ fetch: async () => new Response(new TextEncoder().encode('data'), { headers }) });
    await b.run("fetch('/x').then((r) => r.arrayBuffer())");
    await settle();
    const [[reply]] = await b.ask('network', {});
    assert.equal(reply.result.requests[0].hasBody, kept, type);
  }
});

test('the page sees its own failures unchanged', async () => {
  const offline = new TypeError('offline');
  const b = bridge({ fetch: () => Promise.reject(offline) });
  await assert.rejects(b.run("fetch('/a', {method: 'post'})"), (e) => e === offline);
  const thrown = new Error('bad init');
  const c = bridge({ fetch: () => { throw thrown; } });
  assert.throws(() => c.run("fetch('/b')"), (e) => e === thrown);
  const [[first]] = await b.ask('network', {});
  assert.deepEqual([first.result.requests[0].method, first.result.requests[0].error], ['POST', 'offline']);
  const [[second]] = await c.ask('network', {});
  assert.equal(second.result.requests[0].error, 'bad init');
});

test("the recorder's own traffic is not recorded; the ring drops the oldest", async () => {
  const b = bridge({ fetch: async () => new Response('') });
  await b.run("fetch('/T/__zorv-preview-console/k', {method: 'POST'})");
  for (let i = 0; i < 301; i++) await b.run(`fetch('/n/${i}')`);
  const [[listing]] = await b.ask('network', { limit: 1 });
  assert.deepEqual([listing.result.total, listing.result.dropped], [300, 1]);
  assert.equal(listing.result.requests[0].url, 'http://127.0.0.1:9/n/300');
  const [[gone]] = await b.ask('network', { requestId: 'r1' });
  assert.equal(gone.error, 'No recorded request with id r1 (only fetch and XHR calls keep their response body, ' +
    'and only the last 300).');
});

test('messages: only our host source, a string id, the parent and our origins are answered', async () => {
  const b = bridge();
  const stranger = { postMessage() {} };
  const ignored = [
    [{ source: 'someone', id: 'q', op: 'eval' }, {}],
    [{ source: 'zorv-preview-agent-host', id: 7, op: 'eval' }, {}],
    [{ source: 'zorv-preview-agent-host', id: 'q', op: 'eval' }, { from: stranger }],
    [{ source: 'zorv-preview-agent-host', id: 'q', op: 'eval' }, { origin: 'http://localhost:8000' }],
    [null, {}],
  ];
  for (const [data, how] of ignored) {
    b.posted.length = 0;
    b.send(data, how);
    await settle();
    assert.deepEqual(b.posted, [], JSON.stringify([data, how.origin]));
  }
  const [[reply, target]] = await b.ask('eval', { expression: '6*7' }, { origin: 'https://ambrel.localhost' });
  assert.equal(target, 'https://ambrel.localhost');
  assert.deepEqual(reply, { source: 'zorv-preview-agent', id: 'q', ok: true,
    result: { type: 'number', value: '42', truncated: false } });
  const open = bridge({ origins: 'null' });
  const [[, anyTarget]] = await open.ask('eval', { expression: '1' }, { origin: 'http://localhost:8000' });
  assert.equal(anyTarget, '*');
});

test('messages: a build whose front end is served from its development URL answers that exact origin', async () => {
  const b = bridge({ origins: OURS.replace(/]$/, ',"http://localhost:3030"]') });
  for (const origin of ['http://localhost:3031', 'https://localhost:3030', 'http://127.0.0.1:3030', 'http://localhost']) {
    assert.deepEqual(await b.ask('eval', { expression: '1' }, { origin }), [], origin);
  }
  const [[, target]] = await b.ask('eval', { expression: '1' }, { origin: 'http://localhost:3030' });
  assert.equal(target, 'http://localhost:3030');
  assert.equal((await b.ask('eval', { expression: '1' }))[0][1], 'ambrel://localhost');
});

test('dispatcher: unknown operations, thrown errors and replies that cannot be sent', async () => {
  const b = bridge();
  assert.deepEqual((await b.ask('reload', {}))[0][0], { source: 'zorv-preview-agent', id: 'q', ok: false,
    error: 'Unknown operation reload.' });
  assert.equal((await b.ask('toString', {}))[0][0].error, 'Unknown operation toString.');
  assert.equal((await b.ask('eval', { expression: 'null.x' }))[0][0].error.startsWith('The expression threw: '), true);
  b.parent.failures = 1;
  assert.deepEqual((await b.ask('eval', { expression: '1' }))[0][0],
    { source: 'zorv-preview-agent', id: 'q', ok: false, error: 'The result could not be sent back.' });
  b.parent.failures = 2;
  assert.deepEqual(await b.ask('eval', { expression: '1' }), []);
});

test('eval serializes functions, big integers and repeated objects', async () => {
  const b = bridge();
  const cases = [
    ['(function named() {})', { type: 'function', value: '"[function named]"', truncated: false }],
    ['10n ** 20n', { type: 'bigint', value: '"100000000000000000000n"', truncated: false }],
    ['[1, "a", null]', { type: 'array', value: '[1,"a",null]', truncated: false }],
    ['null', { type: 'null', value: 'null', truncated: false }],
    ['const s = {}; ({a: s, b: s})', { type: 'object', value: '{"a":{},"b":"[circular]"}', truncated: false }],
    ['Symbol("s")', { type: 'symbol', value: 'Symbol(s)', truncated: false }],
  ];
  for (const [expression, want] of cases) {
    assert.deepEqual((await b.ask('eval', { expression }))[0][0].result, want, expression);
  }
});

