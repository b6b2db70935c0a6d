import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { Harness } from '../harness';
import { CONNECTED, openMain, store, tradingReady } from './common';

let h: Harness;
before(async () => {
  h = await Harness.start();
});
afterEach(async () => {
  const errs = h.errors.splice(0);
  assert.deepEqual(errs, []);
});
after(() => h.close());

const BINDINGS = [
  { key: 'Shift+1', action: 'limit_buy', quantity: 2, price_offset: 0.02 },
  { key: 'Alt+1', action: 'limit_sell', quantity: 1, price_offset: 0.02 },
  { key: 'x', action: 'market_buy', quantity: 5 },
  { key: 'y', action: 'market_sell' },
  { key: 'Shift+X', action: 'close_position' },
  { key: 'Shift+C', action: 'close_half' },
  { key: 'z', action: 'fill_full_bp' },
];

test('trade keys send the orders, limit prices on the tick grid', async () => {
  const w = await openMain(h, { answers: { get_hotkeys: { value: BINDINGS } } });
  await tradingReady(w);
  await w.page.keyboard.press('Shift+Digit1');
  await w.page.keyboard.press('Alt+Digit1');
  await w.page.keyboard.press('x');
  await w.page.keyboard.press('y');
  await w.page.keyboard.press('z');
  // With an instrument tick of 0.05 the sell lands on 10.05.
  await w.emit('state-update', { state: { instruments: [{ symbol: 'ABC', priceIncrement: 0.05 }], positions: [], prices: {} } });
  await w.page.keyboard.press('Alt+Digit1');
  const orders = (await w.calls('place_order')).map((c) => c.args);
  assert.deepEqual(orders, [
    { symbol: 'ABC', side: 'BUY', orderType: 'LIMIT', quantity: 2, stopPrice: null, tif: 'DAY', price: 10.02 },
    { symbol: 'ABC', side: 'SELL', orderType: 'LIMIT', quantity: 1, stopPrice: null, tif: 'DAY', price: 10.03 },
    { symbol: 'ABC', side: 'BUY', orderType: 'MARKET', quantity: 5, stopPrice: null, tif: 'DAY' },
    { symbol: 'ABC', side: 'SELL', orderType: 'MARKET', quantity: 1, stopPrice: null, tif: 'DAY' },
    { symbol: 'ABC', side: 'SELL', orderType: 'LIMIT', quantity: 1, stopPrice: null, tif: 'DAY', price: 10.05 },
  ]);
  await h.check(w);
  await w.close();
});

test('a held key acts once; keys typed into fields, or while the dialog is open, act not', async () => {
  const w = await openMain(h, { answers: { get_hotkeys: { value: BINDINGS } } });
  await tradingReady(w);
  await w.page.keyboard.down('x');
  await w.page.keyboard.down('x'); // auto-repeat
  await w.page.keyboard.down('x');
  await w.page.keyboard.up('x');
  assert.equal((await w.calls('place_order')).length, 1);
  await w.page.evaluate(() => {
    const i = document.createElement('input');
    i.id = 'probe';
    document.body.append(i);
    const c = document.createElement('input');
    c.type = 'checkbox';
    c.id = 'box';
    document.body.append(c);
  });
  await w.page.focus('#probe');
  await w.page.keyboard.press('x');
  await w.page.focus('#box');
  await w.page.keyboard.press('x');
  assert.equal((await w.calls('place_order')).length, 1);
  // Escape still works from a field.
  await w.page.keyboard.press('Escape');
  assert.equal(await store(w, 'configModalOpen'), true);
  assert.equal(await w.count('.settings-dialog.overlay'), 1);
  await w.page.evaluate(() => (document.activeElement as HTMLElement).blur());
  await w.page.keyboard.press('x');
  assert.equal((await w.calls('place_order')).length, 1);
  const before = (await w.calls('get_order_settings')).length;
  await w.page.keyboard.press('Escape');
  await w.waitFor(async () => (await w.calls('get_order_settings')).length === before + 1, 'close settings to reload');
  await w.page.keyboard.press('Control+w');
  assert.equal((await w.calls('close_window')).length, 1);
  await h.check(w);
  await w.close();
});

test('a symbol taken hands the keys back at once: Shift+! places exactly one order; a refused one keeps the field', async () => {
  // Answered at once (the field is never seen disabled) and answered later (it is disabled meanwhile).
  for (const later of [false, true]) {
    const w = await openMain(h, { answers: { get_hotkeys: { value: BINDINGS } } });
    await w.emit('connection-status', CONNECTED);
    const field = w.page.locator('.symbol-input');
    const focused = () => field.evaluate((e) => document.activeElement === e);
    const enter = async (symbol: string, outcome: { value?: unknown; error?: string }) => {
      await w.set('connect_symbol', later ? { hold: true } : 'error' in outcome ? { error: outcome.error! } : { value: null });
      await field.fill(symbol);
      await field.press('Enter');
      // As the core does: the new symbol's status before the answer, its book after.
      if (outcome.error === undefined) await w.emit('l2-connection-status', { connected: true, symbol: symbol.toUpperCase(), protocol: 'ws', level: 'l2' });
      if (later) {
        await w.settle();
        assert.equal(await field.isDisabled(), true);
        await w.release('connect_symbol', outcome);
      }
      if (outcome.error === undefined) await w.emit('depth-update', { symbol: symbol.toUpperCase(), bids: [], asks: [], best_bid: 10, best_ask: 10.05 });
      await w.settle(2);
    };
    await enter('xyz', { error: 'unknown symbol' });
    assert.equal(await field.inputValue(), 'xyz');
    assert.equal(await focused(), true, `later ${later}: a refused symbol keeps the focus`);
    await w.page.keyboard.press('Shift+Digit1');
    assert.equal(await field.inputValue(), 'xyz!', 'a key typed into the field is text');
    await enter('abc', { value: null });
    assert.equal(await field.inputValue(), '');
    assert.equal(await focused(), false, `later ${later}: the field gave up the focus`);
    await w.page.keyboard.press('Shift+Digit1');
    await w.settle();
    assert.deepEqual((await w.calls('place_order')).map((c) => c.args), [
      { symbol: 'ABC', side: 'BUY', orderType: 'LIMIT', quantity: 2, stopPrice: null, tif: 'DAY', price: 10.02 },
    ], `later ${later}`);
    await h.check(w);
    await w.close();
  }
});

test('no price, failures and their timed texts in the status bar', async () => {
  const w = await openMain(h, { clock: true, answers: { get_hotkeys: { value: BINDINGS } } });
  await tradingReady(w, { best_bid: null, best_ask: null } as any);
  await w.page.keyboard.press('Shift+Digit1');
  await w.settle();
  assert.equal(await w.text('.status-bar .order-error'), 'No price data available for LIMIT order');
  assert.equal((await w.calls('place_order')).length, 0);
  await w.page.clock.runFor(5000);
  assert.equal(await w.count('.status-bar .order-error'), 0);
  // The last quote of the state serves when the book has none.
  await w.emit('state-update', { state: { prices: { ABC: { symbol: 'ABC', bid: 9.99, ask: 10.01 } }, positions: [] } });
  await w.set('place_order', { error: 'Order rejected: <img src=x onerror="window.__pwned=1">' });
  await w.page.keyboard.press('Shift+Digit1');
  await w.settle();
  assert.equal((await w.calls('place_order'))[0].args.price, 10.01);
  assert.equal(await w.text('.status-bar .order-error'), 'Order rejected: <img src=x onerror="window.__pwned=1">');
  assert.equal(await w.count('.status-bar img'), 0);
  await w.page.clock.runFor(7900);
  assert.equal(await w.count('.status-bar .order-error'), 1);
  await w.page.clock.runFor(200);
  assert.equal(await w.count('.status-bar .order-error'), 0);
  assert.equal(await w.page.evaluate(() => (window as any).__pwned), undefined);
  await h.check(w);
  await w.close();
});

test('close keys: side from the position, limit close crosses by the offset, market close sends no price', async () => {
  const settings = (type: string, offset: number) => ({
    value: { default_order_type: 'limit', default_quantity: 1, default_tif: 'DAY', default_price_offset: 0, close_order_type: type, close_price_offset: offset },
  });
  const w = await openMain(h, { answers: { get_hotkeys: { value: BINDINGS }, get_order_settings: settings('limit', 0.05) } });
  await tradingReady(w, { best_bid: 10.0, best_ask: 10.02 });
  await w.emit('state-update', { state: { positions: [{ symbol: 'abc', quantity: 100 }], prices: {} } });
  await w.page.keyboard.press('Shift+X');
  await w.emit('state-update', { state: { positions: [{ symbol: 'ABC', quantity: -100 }], prices: {} } });
  await w.page.keyboard.press('Shift+C');
  await w.set('get_order_settings', settings('market', 0.05));
  await w.page.keyboard.press('Escape');
  await w.page.keyboard.press('Escape');
  await w.waitFor(async () => (await w.calls('get_order_settings')).length === 2, 'settings reload');
  await w.settle();
  await w.page.keyboard.press('Shift+X');
  const closes = (await w.calls('close_symbol_position')).map((c) => c.args);
  assert.deepEqual(closes, [
    { symbol: 'ABC', fraction: 1, price: 9.95 },
    { symbol: 'ABC', fraction: 0.5, price: 10.07 },
    { symbol: 'ABC', fraction: 1, price: null },
  ]);
  await h.check(w);
  await w.close();
});

test('connect key: Level-1 for the remembered symbol, one connect at a time, errors shown', async () => {
  const w = await openMain(h, { storage: { 'varnel2-last-symbol': 'XYZ' }, answers: { connect_broker: { hold: true } } });
  await w.page.keyboard.press('c');
  await w.page.keyboard.press('c');
  assert.deepEqual((await w.calls('connect_l1')).map((c) => c.args), [{ symbol: 'XYZ' }]);
  assert.equal((await w.calls('connect_broker')).length, 1);
  assert.equal(await w.text('.toolbar .status'), 'Connecting...');
  await w.release('connect_broker', { error: 'login failed: <b>bad</b>' });
  await w.settle();
  assert.equal(await w.text('.toolbar .status'), 'Error: login failed: <b>bad</b>');
  assert.equal(await w.count('.toolbar b'), 0);
  await w.set('connect_broker', { value: null });
  await w.page.keyboard.press('c');
  await w.settle();
  assert.equal((await w.calls('connect_broker')).length, 2);
  assert.ok((await w.calls('get_short_locate_requests')).length >= 1);
  await w.emit('connection-status', CONNECTED);
  await w.page.keyboard.press('c');
  assert.equal((await w.calls('connect_broker')).length, 2, 'c while connected does nothing');
  await w.page.keyboard.press('d');
  await w.page.keyboard.press('r');
  assert.equal((await w.calls('disconnect_broker')).length, 1);
  assert.equal((await w.calls('refresh')).length, 1);
  await h.check(w);
  await w.close();
});

test('depth key and debug key', async () => {
  const w = await openMain(h, { clock: true, answers: { toggle_debug: { value: { enabled: true, log_file: '/tmp/d.log' } } } });
  await w.page.keyboard.press('b');
  assert.equal((await w.calls('toggle_depth_off')).length + (await w.calls('toggle_depth_on')).length, 0);
  await tradingReady(w);
  await w.page.keyboard.press('b');
  await w.emit('depth-toggle', { level: 'l1' });
  await w.page.keyboard.press('b');
  assert.equal((await w.calls('toggle_depth_off')).length, 1);
  assert.equal((await w.calls('toggle_depth_on')).length, 1);
  await w.page.keyboard.press('Shift+D');
  await w.settle();
  assert.equal(await w.text('.status-bar .warning'), 'Debug ON → /tmp/d.log');
  await w.page.clock.runFor(3000);
  assert.equal(await w.count('.status-bar .warning'), 0);
  await h.check(w);
  await w.close();
});
