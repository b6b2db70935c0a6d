import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clockText, countdown, sortRequests } from '../../src/locates';
import { orderRows, realisedPnl, timeOfDay } from '../../src/orders';
import type { Order } from '../../src/types';
import { ladderRows } from '../../src/views/L2Panel';
import { hotkeysToSave, splitBindings } from '../../src/views/SettingsModal';

let seq = 0;
const fill = (side: string, effect: string, qty: number, price: number, extra: Partial<Order> = {}): Order => {
  seq += 1;
  return {
    orderChainId: `c${seq}`, instrument: 'ABC', side, status: 'FILLED', filledQuantity: qty, averagePrice: price,
    transactionTime: `2026-03-02T10:00:${String(seq).padStart(2, '0')}Z`, legs: [{ positionEffect: effect }], ...extra,
  };
};

test('realised P&L, first in first out per instrument', () => {
  const cases: { name: string; orders: Order[]; want: (number | null)[] }[] = [];
  seq = 0;
  cases.push({ name: 'long in two closes', orders: [fill('BUY', 'OPENING', 100, 10), fill('SELL', 'CLOSING', 60, 10.5), fill('SELL', 'CLOSING', 40, 9.9)], want: [null, 30, -4] });
  cases.push({ name: 'short', orders: [fill('SELL', 'OPENING', 100, 20), fill('BUY', 'CLOSING', 100, 19.5)], want: [null, 50] });
  cases.push({ name: 'only matched shares', orders: [fill('BUY', 'OPENING', 50, 10), fill('SELL', 'CLOSING', 80, 11)], want: [null, 50] });
  cases.push({ name: 'no tranche', orders: [fill('SELL', 'CLOSING', 10, 11)], want: [null] });
  cases.push({
    name: 'working opening gives no tranche; cancelled partial fill does',
    orders: [fill('BUY', 'OPENING', 50, 10, { status: 'WORKING' }), fill('BUY', 'OPENING', 30, 12, { status: 'CANCELLED' }), fill('SELL', 'CLOSING', 30, 13)],
    want: [null, null, 30],
  });
  cases.push({
    name: 'a tranche below 0.01 is dropped',
    orders: [fill('BUY', 'OPENING', 10.004, 10), fill('BUY', 'OPENING', 10, 20), fill('SELL', 'CLOSING', 10, 10), fill('SELL', 'CLOSING', 5, 20)],
    want: [null, null, 0, 0],
  });
  cases.push({
    name: 'tranches are collected before closes are matched; per instrument',
    orders: [fill('SELL', 'CLOSING', 10, 11), fill('BUY', 'OPENING', 10, 10), fill('SELL', 'CLOSING', 10, 12, { instrument: 'XYZ' })],
    want: [10, null, null],
  });
  cases.push({
    name: 'bad records count as nothing',
    orders: [fill('BUY', 'OPENING', 10, 10, { legs: 'x' as never }), fill('BUY', 'OPENING', 10, 10, { averagePrice: null }), fill('SELL', 'CLOSING', 10, 11, { filledQuantity: -10 })],
    want: [null, null, null],
  });
  for (const c of cases) {
    const pnl = realisedPnl(c.orders);
    const got = c.orders.map((o) => {
      const v = pnl.get(String(o.orderChainId));
      return v === undefined ? null : Math.round(v * 1e6) / 1e6;
    });
    assert.deepEqual(got, c.want, c.name);
  }
});

test('order rows newest first; unknown statuses are working; unreadable times show --', () => {
  seq = 0;
  const a = fill('BUY', 'OPENING', 1, 1);
  const b = fill('SELL', 'CLOSING', 1, 2, { status: 'SOMETHING_NEW' });
  const rows = orderRows([a, b]);
  assert.deepEqual(rows.map((r) => [r.key, r.final]), [['c2', false], ['c1', true]]);
  assert.equal(timeOfDay(''), '--');
  assert.equal(timeOfDay('not a date'), '--');
  assert.notEqual(timeOfDay('2026-03-02T10:00:00Z'), '--');
});

test('times of day read as toLocaleTimeString gives them, with no formatter built per row', () => {
  const texts = Array.from({ length: 200 }, (_, i) => new Date(Date.UTC(2026, 2, 2, 9 + (i % 8), i % 60, (i * 7) % 60)).toISOString());
  const want = texts.map((t) => new Date(t).toLocaleTimeString());
  const clocks = texts.slice(0, 20);
  const wantClocks = clocks.map((t) => new Date(t).toLocaleTimeString('en-US', { hour12: false, hour: '2-digit', minute: '2-digit', second: '2-digit' }));
  const proto = Date.prototype as { toLocaleTimeString: (...a: unknown[]) => string };
  const original = proto.toLocaleTimeString;
  let built = 0;
  proto.toLocaleTimeString = function (this: Date, ...a: unknown[]) {
    built += 1;
    return original.apply(this, a);
  };
  try {
    // Every order row in view is drawn again at each state update.
    const got = [...texts, ...texts].map((t) => timeOfDay(t));
    assert.deepEqual(got, [...want, ...want]);
    assert.deepEqual(clocks.map((t) => clockText(t)), wantClocks);
  } finally {
    proto.toLocaleTimeString = original;
  }
  assert.equal(built, 0);
});

test('countdown texts', () => {
  const now = Date.parse('2026-03-02T10:00:00Z');
  const at = (s: number) => new Date(now + s * 1000).toISOString();
  const cases: [unknown, string, boolean, boolean][] = [
    [at(125), '2:05', false, false],
    [at(60), '1:00', false, false],
    [at(45), '45s', false, false],
    [at(10.5), '10s', true, false],
    [at(1), '1s', true, false],
    [at(0), 'expired', false, true],
    [at(-5), 'expired', false, true],
    ['garbage', '--', false, false],
    [undefined, '--', false, false],
    [42, '--', false, false],
  ];
  for (const [t, text, urgent, expired] of cases) assert.deepEqual(countdown(t, now), { text, urgent, expired }, String(t));
  const sorted = sortRequests([
    { id: 'a', createdAt: '2026-03-02T10:00:01Z' },
    { id: 'b', createdAt: '2026-03-02T10:00:03Z' },
    { id: 'c', createdAt: '2026-03-02T10:00:02Z' },
  ]);
  assert.deepEqual(sorted.map((r) => r.id), ['b', 'c', 'a']);
});

test('ladder rows: levels, exchange breakdown, bands', () => {
  const lv = (price: number, size: number, ex: unknown = []) => ({ price, total_size: size, exchanges: ex as [string, number][] });
  const plain = ladderRows({ bids: [lv(10, 100), lv(9.99, 200), lv(9.98, 1500)], asks: [lv(10.01, 100), lv(10.02, 1), lv(10.03, 1), lv(10.04, 1), lv(10.05, 1)] }, false);
  assert.equal(plain.length, 5);
  assert.deepEqual(plain[2], { bidSize: '1.5K', bidExch: '', bidPrice: '9.98', askPrice: '10.03', askExch: '', askSize: '1', colorIdx: 2 });
  assert.deepEqual([plain[3].bidPrice, plain[4].bidSize], ['', '']);
  const split = ladderRows({ bids: [lv(10, 300, [['Q', 100], ['', 100], ['ZZ', 100]])], asks: [lv(10.01, 50, [['N', 50]])] }, true);
  assert.deepEqual(split, [
    { bidSize: '100', bidExch: 'NASDAQ', bidPrice: '10.00', askPrice: '10.01', askExch: 'NYSE', askSize: '50', colorIdx: 0 },
    { bidSize: '100', bidExch: 'L1', bidPrice: '', askPrice: '', askExch: '', askSize: '', colorIdx: 0 },
    { bidSize: '100', bidExch: 'ZZ', bidPrice: '', askPrice: '', askExch: '', askSize: '', colorIdx: 0 },
  ]);
  const seven = ladderRows({ bids: Array.from({ length: 7 }, (_, i) => lv(10 - i / 100, 1, 'not a list')), asks: [] }, true);
  assert.deepEqual(seven.map((r) => r.colorIdx), [0, 1, 2, 3, 4, 5, 0]);
  assert.deepEqual(ladderRows(null, true), []);
  assert.deepEqual(ladderRows({ bids: 'x' as never, asks: undefined }, false), []);
});

test('hotkey tables: built-in app keys fill in, hidden bindings are written back first', () => {
  const configured = [
    { key: 'x', action: 'connect' },
    { key: 'Shift+1', action: 'limit_buy', quantity: 1 },
    { key: 'F1', action: 'toggle_debug' },
    { key: 'F2', action: 'fill_half_bp' },
    { key: 'F3', action: 'some_future_action', quantity: 3 },
  ];
  const s = splitBindings(configured);
  assert.deepEqual(s.app.map((b) => `${b.key}:${b.action}`).slice(0, 2), ['x:connect', 'd:disconnect']);
  assert.ok(!s.app.some((b) => b.key === 'c'), 'the built-in c is replaced by the configured connect key');
  assert.deepEqual(s.trade.map((b) => b.key), ['Shift+1']);
  assert.deepEqual(s.other.map((b) => b.action), ['toggle_debug', 'fill_half_bp', 'some_future_action']);
  const saved = hotkeysToSave(
    [{ key: 'x', action: 'connect', quantity: '', offset: '' }],
    [
      { key: 'Shift+1', action: 'limit_buy', quantity: '1', offset: '0.05' },
      { key: '  ', action: 'limit_sell', quantity: '', offset: '' },
    ],
    s.other,
  );
  assert.deepEqual(saved, [
    ...s.other,
    { key: 'x', action: 'connect', quantity: null, price_offset: null },
    { key: '!', action: 'limit_buy', quantity: 1, price_offset: 0.05 },
  ]);
});
