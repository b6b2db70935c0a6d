import assert from 'node:assert/strict';
import { beforeEach, mock, test } from 'node:test';

// A page-less world: frames run when the test says, commands answer from a table.
const frames: (() => void)[] = [];
const calls: { cmd: string; args: unknown }[] = [];
let answers: Record<string, () => Promise<unknown>> = {};
const g = globalThis as any;
g.requestAnimationFrame = (cb: () => void) => frames.push(cb);
g.cancelAnimationFrame = (id: number) => {
  frames[id - 1] = () => {};
};
const storage = new Map<string, string>();
g.window = {
  localStorage: { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => storage.set(k, v) },
  __VARNEL__: {
    invoke: (cmd: string, args: unknown) => {
      calls.push({ cmd, args });
      return answers[cmd]?.() ?? Promise.resolve(null);
    },
    listen: () => Promise.resolve(() => {}),
  },
};
const runFrames = () => {
  const run = frames.splice(0);
  for (const f of run) f();
};
const flush = () => new Promise((r) => setImmediate(r));

// Timers and the wall clock under the test's control (the runner's own mock timers differ between
// the Node versions the project supports).
const clock = {
  now: 0,
  timers: [] as { at: number; fn: () => void; id: number }[],
  nextId: 1,
  install(now: number) {
    this.now = now;
    this.timers = [];
    mock.method(Date, 'now', () => this.now);
    mock.method(globalThis, 'setTimeout', (fn: () => void, ms = 0) => {
      const id = this.nextId++;
      this.timers.push({ at: this.now + ms, fn, id });
      return id;
    });
    mock.method(globalThis, 'clearTimeout', (id: number) => {
      this.timers = this.timers.filter((t) => t.id !== id);
    });
  },
  tick(ms: number) {
    const end = this.now + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const t = this.timers[0];
      if (!t || t.at > end) break;
      this.timers.shift();
      this.now = t.at;
      t.fn();
    }
    this.now = end;
  },
};

const { AppStore, MAX_TRADES, orderKey, sameOrder } = await import('../../src/store');
let s: InstanceType<typeof AppStore>;
const quiet = () => {
  mock.method(console, 'log', () => {});
  mock.method(console, 'warn', () => {});
  mock.method(console, 'error', () => {});
};

beforeEach(() => {
  frames.length = 0;
  calls.length = 0;
  answers = {};
  storage.clear();
  mock.restoreAll();
  quiet();
  s = new AppStore();
});

test('depth: one draw per frame, the newest payload', () => {
  s.onDepthUpdate({ best_bid: 1 });
  s.onDepthUpdate({ best_bid: 2 });
  assert.equal(frames.length, 1);
  assert.equal(s.depthData.value, null);
  runFrames();
  assert.equal(s.depthData.peek()?.best_bid, 2);
});

test('trades: classified against the drawn book, newest first, at most 200', () => {
  s.onDepthUpdate({ best_bid: 10, best_ask: 10.02 });
  runFrames();
  s.onTradesBatch([
    { time: 'a', price: 10.02, size: 1, exchange: 'Q' },
    { time: 'b', price: 10.0, size: 1, exchange: 'Q' },
    { time: 'c', price: 10.01, size: 1, exchange: 'Q' },
  ]);
  s.onTradeUpdate({ time: 'd', price: 11, size: 1, exchange: '' });
  assert.equal(frames.length, 1);
  runFrames();
  assert.deepEqual(s.trades.value.map((t) => [t.time, t.side]), [['d', 'buy'], ['c', 'neutral'], ['b', 'sell'], ['a', 'buy']]);
  // Locked book: buy wins.
  s.depthData.value = { best_bid: 10, best_ask: 10 };
  assert.equal(s._classifyTrade({ time: '', price: 10, size: 1, exchange: '' }).side, 'buy');
  const batch = Array.from({ length: 512 }, (_, i) => ({ time: String(i), price: 1, size: 1, exchange: '' }));
  s.onTradesBatch(batch);
  runFrames();
  assert.equal(s.trades.value.length, MAX_TRADES);
  assert.equal(s.trades.value[0].time, '511');
  assert.equal(s.trades.value[199].time, '312');
});

test('payloads of the wrong shape change nothing and log one line', () => {
  const warn = mock.method(console, 'warn', () => {});
  const before = JSON.stringify([s.brokerConnected.value, s.l2Status.value, s.trades.value, s.luldData.value]);
  s.onConnectionStatus({ connected: 'yes' });
  s.onConnectionStatus(null);
  s.onStateUpdate({ state: 5 });
  s.onL2ConnectionStatus({ connected: true, symbol: 7 });
  s.onTradesBatch({ price: 1 });
  s.onTradeUpdate({ price: 'x' });
  s.onLuldUpdate({ limit_up: 'a' });
  s.onShortLocateUpdate({ id: 5 });
  s.onShortLocateDestinations(['A', 2]);
  s.onDepthStatus(42);
  s.onCompanyInfo('x');
  s.onDepthToggle({ level: 3 });
  assert.equal(frames.length, 0);
  assert.equal(JSON.stringify([s.brokerConnected.value, s.l2Status.value, s.trades.value, s.luldData.value]), before);
  assert.equal(warn.mock.callCount(), 12);
});

test('mergeOrders: keyed by chain id else order id, later or equal time wins', () => {
  assert.equal(orderKey({ orderChainId: 7, orderId: 1 }), '7');
  assert.equal(orderKey({ orderId: 'x' }), 'x');
  assert.equal(orderKey({}), null);
  s.mergeOrders([
    { orderChainId: 'c1', transactionTime: '2026-01-01T10:00:00', status: 'NEW' },
    { orderId: 'o2', issueTime: '2026-01-01T09:00:00', status: 'NEW' },
    { status: 'nokey' },
  ]);
  assert.equal(s.sessionOrders.value.size, 2);
  s.mergeOrders([
    { orderChainId: 'c1', transactionTime: '2026-01-01T09:59:00', status: 'OLD' },
    { orderId: 'o2', issueTime: '2026-01-01T09:00:00', status: 'SAME' },
  ]);
  assert.equal(s.sessionOrders.value.get('c1')?.status, 'NEW');
  assert.equal(s.sessionOrders.value.get('o2')?.status, 'SAME');
  const ref = s.sessionOrders.value;
  s.mergeOrders([]);
  assert.equal(s.sessionOrders.value, ref);
});

test('an order repeated unchanged keeps its stored copy; any difference, however deep, replaces it', () => {
  const base = { orderChainId: 'c', status: 'NEW', quantity: 100, legs: [{ positionEffect: 'OPENING', ratio: 1 }], extra: null };
  const cases: [string, Record<string, unknown>, boolean][] = [
    ['same content, keys in another order', { extra: null, legs: [{ ratio: 1, positionEffect: 'OPENING' }], quantity: 100, status: 'NEW', orderChainId: 'c' }, true],
    ['a field changed', { ...base, status: 'FILLED' }, false],
    ['a number for a text', { ...base, quantity: '100' }, false],
    ['a field more', { ...base, note: 'x' }, false],
    ['a field fewer', { orderChainId: 'c', status: 'NEW', quantity: 100, legs: base.legs }, false],
    ['a leg changed', { ...base, legs: [{ positionEffect: 'CLOSING', ratio: 1 }] }, false],
    ['a leg more', { ...base, legs: [...base.legs, { positionEffect: 'OPENING', ratio: 1 }] }, false],
    ['legs as an object', { ...base, legs: { 0: { positionEffect: 'OPENING', ratio: 1 } } }, false],
    ['null for an object', { ...base, extra: {} }, false],
  ];
  for (const [name, other, same] of cases) assert.equal(sameOrder(base, other), same, name);
  s.mergeOrders([base]);
  const stored = s.sessionOrders.value.get('c');
  s.mergeOrders([JSON.parse(JSON.stringify(base))]);
  assert.equal(s.sessionOrders.value.get('c'), stored);
});

test('connection-status: account change empties session orders; connect refetches locates once', async () => {
  s.mergeOrders([{ orderId: '1' }]);
  s.onConnectionStatus({ connected: true, account: 'A', status: 'dxTrade: Connected' });
  assert.equal(s.sessionOrders.value.size, 0);
  s.mergeOrders([{ orderId: '1' }]);
  s.onConnectionStatus({ connected: true, account: 'A', status: 'dxTrade: Connected' });
  assert.equal(s.sessionOrders.value.size, 1);
  assert.equal(calls.filter((c) => c.cmd === 'get_short_locate_requests').length, 1);
  s.onConnectionStatus({ connected: false, account: null, status: 'Disconnected' });
  assert.equal(s.sessionOrders.value.size, 1);
  s.onConnectionStatus({ connected: true, account: 'A', status: 'x' });
  assert.equal(s.sessionOrders.value.size, 0);
  assert.equal(s.brokerStatus.value, 'x');
});

test('Level-2 status texts and the last symbol', () => {
  const cases: [unknown, string, string | null][] = [
    [{ connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' }, 'QUIC: L2 Connected', 'l2'],
    [{ connected: true, symbol: 'AAPL', protocol: null }, 'L2 Connected', 'l2'],
    [{ connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l1' }, 'WS: L1 Connected', 'l1'],
    [{ connected: false, symbol: 'MSFT', protocol: null, level: null }, 'L2 unavailable', null],
    [{ connected: false, symbol: null, protocol: null }, 'Disconnected', null],
  ];
  for (const [p, status, level] of cases) {
    s.onL2ConnectionStatus(p);
    assert.equal(s.l2Status.value, status);
    assert.equal(s.dataLevel.value, level);
    assert.equal(s.l2Error.value, null);
  }
  assert.equal(storage.get('varnel2-last-symbol'), 'MSFT');
  s.onL2ConnectionStatus({ connected: true, symbol: 'X', protocol: 'quic', level: 'l2' });
  s.onDepthUpdate({ best_bid: 1 });
  s.onDepthToggle({ level: 'l1' });
  assert.equal(s.l2Status.value, 'QUIC: L1 Connected');
  runFrames();
  assert.equal(s.depthData.value, null);
});

test('a feed that cannot reach its source shows why until a status without the error', () => {
  const refused = 'Reconnecting in 5s: Connection refused';
  const cases: [unknown, string, string | null, boolean][] = [
    [{ connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2', error: refused }, refused, refused, true],
    [{ connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' }, 'WS: L2 Connected', null, true],
    [{ connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l1', error: '' }, 'WS: L1 Connected', null, true],
    [{ connected: false, symbol: 'AAPL', protocol: null, error: 'Connection to TWS/Gateway lost' },
      'Connection to TWS/Gateway lost', 'Connection to TWS/Gateway lost', false],
    [{ connected: false, symbol: 'AAPL', protocol: null }, 'L2 unavailable', null, false],
  ];
  for (const [p, status, error, connected] of cases) {
    s.onL2ConnectionStatus(p);
    assert.equal(s.l2Status.value, status);
    assert.equal(s.l2Error.value, error);
    assert.equal(s.l2Connected.value, connected);
  }
  // Depth toggled while the error stands: the status keeps saying why.
  s.onL2ConnectionStatus({ connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2', error: refused });
  s.onDepthToggle({ level: 'l1' });
  assert.equal(s.l2Status.value, refused);
  assert.equal(s.dataLevel.value, 'l1');
  // A status whose error is not a text is refused whole.
  s.onL2ConnectionStatus({ connected: true, symbol: 'X', protocol: 'ws', level: 'l2', error: 5 });
  assert.equal(s.l2Symbol.value, 'AAPL');
  assert.equal(s.l2Error.value, refused);
});

test('borrow status from the state instruments of the current symbol', () => {
  const state = (fields: unknown) => ({ state: { instruments: [{ symbol: 'ABC', additionalFields: fields }] } });
  s.onStateUpdate(state({ IS_EASY_TO_BORROW: 'true' }));
  assert.equal(s.borrowStatus.value, null);
  s.l2Symbol.value = 'abc';
  s.onStateUpdate(state({ OTHER: '1', IS_EASY_TO_BORROW: 'false' }));
  assert.equal(s.borrowStatus.value, 'HTB');
  s.onStateUpdate(state({ IS_EASY_TO_BORROW: 'true' }));
  assert.equal(s.borrowStatus.value, 'ETB');
  s.onStateUpdate(state(null));
  assert.equal(s.borrowStatus.value, 'ETB');
});

test('short locates: replaced in place or put first; empty fetch answers keep the lists', async () => {
  s.onShortLocateUpdate({ id: 'a', status: 'PENDING' });
  s.onShortLocateUpdate({ id: 'b', status: 'PENDING' });
  s.onShortLocateUpdate({ id: 'a', status: 'QUOTED' });
  assert.deepEqual(s.shortLocateRequests.value.map((r) => `${r.id}:${r.status}`), ['b:PENDING', 'a:QUOTED']);
  answers.get_short_locate_requests = () => Promise.resolve([]);
  answers.get_short_locate_destinations = () => Promise.reject('boom');
  s.fetchShortLocateState();
  await flush();
  assert.equal(s.shortLocateRequests.value.length, 2);
  const msgs = calls.filter((c) => c.cmd === 'diag_log').map((c) => (c.args as { msg: string }).msg);
  assert.deepEqual(msgs, [
    'fetchShortLocateState() called',
    'get_short_locate_destinations REJECTED: boom',
    'get_short_locate_requests resolved: 0 items',
  ]);
});

test('auto-reconnect: one pending, 3 s doubling while drops come soon, stops after 5, manual connect resets', async () => {
  clock.install(1_000_000);
  const connects = () => calls.filter((c) => c.cmd === 'connect_broker').length;
  const drop = async (wantDelay: number) => {
    s.onAutoReconnect();
    s.onAutoReconnect(); // a second event while one is scheduled changes nothing
    clock.tick(wantDelay - 1);
    const before = connects();
    clock.tick(1);
    assert.equal(connects(), before + 1, `reconnect after ${wantDelay} ms`);
    await flush();
  };
  await drop(3000);
  await drop(6000);
  await drop(12000);
  await drop(24000);
  await drop(48000);
  s.onAutoReconnect();
  assert.equal(s.brokerStatus.value, 'Reconnect stopped after 5 attempts');
  clock.tick(120_000);
  assert.equal(connects(), 5);
  s.onAutoReconnect();
  assert.equal(connects(), 5);
  // A manual connect re-arms it; a drop long after a reconnect starts again at 3 s.
  await s.connect('manual');
  await flush();
  assert.equal(connects(), 6);
  await drop(3000);
  clock.tick(61_000);
  await drop(3000);
  // Skipped while connected or while a connect is pending; a manual connect cancels a scheduled one.
  s.brokerConnected.value = true;
  s.onAutoReconnect();
  assert.equal(s.reconnectScheduled, false);
  s.brokerConnected.value = false;
  s.onAutoReconnect();
  assert.equal(s.reconnectScheduled, true);
  let release: (v: unknown) => void = () => {};
  answers.connect_broker = () => new Promise((r) => (release = r));
  const manual = s.connect('manual');
  assert.equal(s.reconnectScheduled, false);
  assert.equal(await s.connect('manual'), false, 'a second connect while one is pending is refused');
  s.onAutoReconnect();
  assert.equal(s.reconnectScheduled, false);
  release(null);
  assert.equal(await manual, true);
  assert.equal(s.connectPending.value, false);
});

test('a failed connect clears its pending flag and shows the error', async () => {
  answers.connect_broker = () => Promise.reject('login failed: nope');
  assert.equal(await s.connect('manual'), false);
  assert.equal(s.connectPending.value, false);
  assert.equal(s.brokerStatus.value, 'Error: login failed: nope');
  clock.install(5_000_000);
  s.onAutoReconnect();
  clock.tick(3000);
  await flush();
  assert.equal(s.brokerStatus.value, 'Reconnect failed: login failed: nope');
});

test('preferences that cannot be read fall back', () => {
  storage.set('varnel2-show-exchanges', 'false');
  storage.set('varnel2-show-price-colors', 'yes');
  const t = new AppStore();
  assert.equal(t.showExchanges.value, false);
  assert.equal(t.showPriceColors.value, false);
  t.toggleExchanges();
  assert.equal(storage.get('varnel2-show-exchanges'), 'true');
  const saved = g.window.localStorage;
  g.window.localStorage = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
  const u = new AppStore();
  assert.equal(u.showExchanges.value, true);
  assert.equal(u.showL2Stats.value, true);
  u.togglePriceColors();
  assert.equal(u.showPriceColors.value, true);
  g.window.localStorage = saved;
});
