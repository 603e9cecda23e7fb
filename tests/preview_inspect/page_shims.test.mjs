// The cookie shim and the navigation-token strip script, run in a bare script context with small
// fakes of the browser objects they touch.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
const scripts = join(here, '..', '..', 'src', 'preview_inspect', 'page_scripts');
const source = (name) => readFileSync(join(scripts, name), 'utf8');

function shimContext() {
  class Document {}
  Object.defineProperty(Document.prototype, 'cookie', { get: () => 'REAL', set() { throw new Error('real store'); },
    configurable: true });
  const ctx = { Document, document: new Document() };
  ctx.window = ctx;
  vm.createContext(ctx);
  vm.runInContext(source('cookie_shim.js'), ctx);
  return ctx;
}

test('cookie shim: a jar per document in memory', () => {
  const ctx = shimContext();
  const steps = [
    ['a=1; path=/; Secure; SameSite=Lax', 'a=1'],
    [' b = 2 ', 'a=1; b=2'],
    ['a=3', 'a=3; b=2'],
    ['solo', 'a=3; b=2; solo'],
    ['a=; MAX-AGE=0', 'b=2; solo'],
    ['b=2; max-age=-1', 'solo'],
    ['c=4; max-age=x; expires=Thu, 01 Jan 1970 00:00:00 GMT', 'solo'],
    ['d=5; expires=Fri, 01 Jan 2100 00:00:00 GMT', 'solo; d=5'],
    ['d=6; max-age=60; expires=Thu, 01 Jan 1970 00:00:00 GMT', 'solo; d=6'],
  ];
  for (const [written, read] of steps) {
    ctx.document.cookie = written;
    assert.equal(ctx.document.cookie, read, written);
  }
  const other = new ctx.Document();
  assert.equal(other.cookie, '');
  const accessor = Object.getOwnPropertyDescriptor(ctx.Document.prototype, 'cookie');
  assert.equal(accessor.get.call(undefined), '');
  assert.equal(accessor.get.call('text'), '');
  accessor.set.call(42, 'x=1');
  assert.deepEqual([accessor.enumerable, accessor.configurable], [true, false]);
  assert.equal(vm.runInContext("typeof window.cookieStore + ('cookieStore' in window)", ctx), 'undefinedtrue');
});

test('cookie shim: a definition that throws is skipped', () => {
  const ctx = { Document: class {}, document: {} };
  ctx.window = ctx;
  vm.createContext(ctx);
  Object.freeze(ctx.document);
  vm.runInContext('Object.defineProperty(this, "cookieStore", {value: 1, configurable: false})', ctx);
  vm.runInContext(source('cookie_shim.js'), ctx);
  assert.equal(new ctx.Document().cookie, '');
});

test('strip template: the parameter name goes into one single-quoted string', () => {
  assert.equal(source('nav_token_strip.js').match(/'__ZORV_NAV_PARAM__='/g).length, 1);
});

test('strip script: token pieces leave the address, everything else stays', () => {
  const cases = [
    ['?__zorv_nav=t', '#f', '/p#f'],
    ['?a=1&__zorv_nav=t&b=2', '#f', '/p?a=1&b=2#f'],
    ['?__zorv_nav=t&__zorv_nav=u', '', '/p'],
    ['?&__zorv_nav=t', '', '/p?'],
    ['?a', '', null],
    ['', '#f', null],
    ['?__zorv_nav', '', null],
    ['?__zorv_navx=1', '', null],
  ];
  const template = source('nav_token_strip.js').replace(/__ZORV_NAV_PARAM__/g, '__zorv_nav');
  for (const [search, hash, want] of cases) {
    const calls = [];
    const state = { kept: true };
    const ctx = { location: { search, hash, pathname: '/p' },
      history: { state, replaceState: (...args) => calls.push(args) } };
    vm.createContext(ctx);
    vm.runInContext(template, ctx);
    assert.deepEqual(calls, want === null ? [] : [[state, '', want]], search + hash);
  }
  const failing = { location: { search: '?__zorv_nav=t', hash: '', pathname: '/' },
    history: { state: null, replaceState() { throw new Error('SecurityError'); } } };
  vm.createContext(failing);
  assert.doesNotThrow(() => vm.runInContext(template, failing));
});
