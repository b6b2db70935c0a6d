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

// The built-in app bindings the App Keys table adds when the configuration has none for an action.
const BUILTIN_APP_ROWS = ['c', 'd', 'o', 'r', 'b', '?', 'l', 'm', 't', 'a'].map((key, i) => ({
  key, action: ['connect', 'disconnect', 'toggle_orders', 'refresh', 'toggle_depth', 'help', 'toggle_locates', 'toggle_compact', 'toggle_detached', 'toggle_aot'][i],
  quantity: null, price_offset: null,
}));
const EVIL = '<img src=x onerror="window.__pwned=1">';
const noMarkup = async (w: Awaited<ReturnType<typeof openMain>>) => {
  assert.equal(await w.count('#app img'), 0);
  assert.equal(await w.page.evaluate(() => (window as any).__pwned), undefined);
};

test('toolbar: one connect at a time with the key, broker label, symbol entry, accounts as text', async () => {
  const w = await openMain(h, {
    answers: {
      connect_broker: { hold: true },
      get_config: { value: { broker_type: 'ibkr' } },
      connect_symbol: { hold: true },
      search_symbol: { value: { symbol: 'AAPL', description: '', borrow_status: 'HTB' } },
    },
  });
  assert.equal(await w.text('.connect-btn'), 'Connect IBKR');
  await w.page.click('.connect-btn');
  assert.equal(await w.text('.connect-btn'), '...');
  assert.equal(await w.page.locator('.connect-btn').isDisabled(), true);
  await w.page.keyboard.press('c');
  assert.equal((await w.calls('connect_broker')).length, 1);
  await w.release('connect_broker', { error: 'boom' });
  await w.settle();
  assert.equal(await w.text('.connect-btn'), 'Connect IBKR');
  assert.equal(await w.page.locator('.toolbar .status').getAttribute('class'), 'status error');
  await w.emit('connection-status', CONNECTED);
  await w.emit('state-update', {
    state: { accounts: [{ id: 'ACC1', accountCode: EVIL }, { id: 'ACC2', paperMoney: true }], positions: [], orders: [], metrics: { equity: 1000, availableFunds: 500, openPl: -2, dayClosedPl: null } },
  });
  await w.settle();
  assert.equal(await w.text('.connect-btn'), 'Disconnect');
  assert.deepEqual(await w.page.locator('.account-select option').allInnerTexts(), [EVIL, 'ACC2 (paper)']);
  assert.deepEqual(await w.page.locator('.metrics-bar .value').allInnerTexts(), ['1000.00', '500.00', '-2.00', '--']);
  assert.deepEqual(await w.page.locator('.metrics-bar .value').evaluateAll((es) => es.map((e) => e.className)), ['value', 'value', 'value negative', 'value']);
  // A refused switch puts the list back and says why.
  await w.set('switch_account', { error: 'live account guard: ' + EVIL });
  await w.page.selectOption('.account-select', 'ACC2');
  await w.settle();
  assert.equal(await w.page.locator('.account-select').inputValue(), 'ACC1');
  assert.match(await w.text('.status-bar .order-error'), /live account guard/);
  // Symbol entry: trimmed and upper-cased, field kept until the answer.
  await w.page.fill('.symbol-input', '');
  await w.page.press('.symbol-input', 'Enter');
  assert.equal((await w.calls('connect_symbol')).length, 0);
  await w.page.fill('.symbol-input', '  aapl ');
  await w.page.press('.symbol-input', 'Enter');
  assert.deepEqual((await w.calls('connect_symbol')).map((c) => c.args), [{ symbol: 'AAPL' }]);
  assert.equal(await w.page.locator('.symbol-input').isDisabled(), true);
  assert.equal(await w.page.locator('.toolbar .dot').getAttribute('class'), 'dot connecting');
  await w.release('connect_symbol', { value: null });
  await w.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
  await w.emit('company-info', { long_name: EVIL });
  await w.settle();
  assert.equal(await w.page.locator('.symbol-input').inputValue(), '');
  assert.equal(await w.page.locator('.symbol-input').getAttribute('placeholder'), 'AAPL');
  assert.equal(await w.text('.borrow-badge'), 'HTB');
  assert.equal(await w.text('.company-name'), EVIL);
  assert.deepEqual([await w.text('.l2-proto'), await w.text('.l2-level')], ['QUIC', 'L2']);
  await noMarkup(w);
  await h.check(w);
  await w.close();
});

test('toolbar: one symbol request across a layout change, which keeps the typed text', async () => {
  const w = await openMain(h, { storage: { 'varnel2-layout': 'wide' }, answers: { connect_symbol: { hold: true } } });
  await w.page.fill('.symbol-input', 'abc');
  await w.page.press('.symbol-input', 'Enter');
  await w.page.click('.toolbar .tb-btn[title="Wide · m to cycle"]');
  assert.equal(await w.count('.toolbar.compact .symbol-input.compact-sym'), 1);
  assert.equal(await w.page.locator('.symbol-input').isDisabled(), true, 'still pending in the compact toolbar');
  await w.page.click('.toolbar .tb-btn[title="Compact · m to cycle"]');
  assert.equal(await w.page.locator('.symbol-input').isDisabled(), true, 'still pending in the standard toolbar');
  await w.page.locator('.symbol-input').press('Enter', { timeout: 500 }).catch(() => {});
  assert.equal((await w.calls('connect_symbol')).length, 1);
  await w.release('connect_symbol', { error: 'no feed' });
  await w.settle();
  assert.equal(await w.page.locator('.symbol-input').isDisabled(), false);
  assert.equal(await w.page.locator('.symbol-input').inputValue(), 'abc');
  await w.page.press('.symbol-input', 'Enter');
  assert.deepEqual((await w.calls('connect_symbol')).map((c) => c.args), [{ symbol: 'ABC' }, { symbol: 'ABC' }]);
  await h.check(w);
  await w.close();
});

test('Level-2 dot: one glyph in the colour of its state, no box behind it', async () => {
  const w = await openMain(h, { answers: { connect_symbol: { hold: true } } });
  const dot = () =>
    w.page.locator('.toolbar .dot').evaluate((e) => {
      const s = getComputedStyle(e);
      return { cls: e.className, text: e.textContent, color: s.color, background: s.backgroundColor };
    });
  const states: [string, () => Promise<unknown>, string][] = [
    ['dot connecting', async () => {
      await w.page.fill('.symbol-input', 'abc');
      await w.page.press('.symbol-input', 'Enter');
    }, 'rgb(85, 153, 255)'],
    ['dot error', () => w.release('connect_symbol', { error: 'no feed' }), 'rgb(255, 68, 85)'],
    ['dot ok', () => w.emit('l2-connection-status', { connected: true, symbol: 'ABC', protocol: 'ws', level: 'l2' }), 'rgb(51, 255, 119)'],
    ['dot', () => w.emit('l2-connection-status', { connected: false, symbol: 'ABC' }), 'rgb(136, 136, 136)'],
  ];
  for (const [cls, reach, color] of states) {
    await reach();
    await w.settle();
    assert.deepEqual(await dot(), { cls, text: '\u25CF', color, background: 'rgba(0, 0, 0, 0)' }, cls);
  }
  await h.check(w);
  await w.close();
});

test('layout: top-of-book prices stand over the price columns; Cancel lies inside the detached panel', async () => {
  const lv = (p: number) => ({ price: p, total_size: 100, exchanges: [['Q', 100], ['N', 50]] });
  const book = {
    bids: Array.from({ length: 40 }, (_, i) => lv(10 - i / 100)), asks: Array.from({ length: 40 }, (_, i) => lv(10.01 + i / 100)),
    best_bid: 10, best_ask: 10.01, spread: 0.01,
  };
  for (const exch of ['true', 'false']) {
    const context = await h.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const w = await openMain(h, { context, storage: { 'varnel2-layout': 'wide', 'varnel2-show-exchanges': exch } });
    await tradingReady(w, book);
    const left = (sel: string) => w.page.locator(sel).first().evaluate((e) => e.getBoundingClientRect().left);
    for (const [top, column] of [['.tob-bid', '.book .bid-price'], ['.tob-ask', '.book .ask-price']]) {
      const [a, b] = [await left(top), await left(column)];
      assert.ok(Math.abs(a - b) <= 1, `exchanges ${exch}: ${top} at ${a}, ${column} at ${b}`);
    }
    await h.check(w);
    await w.close();
    await context.close();
  }
  const context = await h.browser.newContext({ viewport: { width: 420, height: 600 } });
  const d = await h.open('detached', {
    context,
    answers: {
      get_trading_state: {
        value: {
          connected: true, account: 'A',
          state: { positions: [], orders: [{ orderChainId: 'c1', instrument: 'ABCDEF', side: 'BUY', type: 'STOP_LIMIT', quantity: 1000, limitPrice: 1234.5, status: 'WORKING', transactionTime: '2026-03-02T10:00:00Z' }] },
        },
      },
    },
  });
  await d.waitFor(async () => (await d.count('.cancel-btn')) === 1, 'the working order');
  const [button, cell] = await d.page.locator('.cancel-btn').evaluate((e) => [e.getBoundingClientRect().toJSON(), e.parentElement!.getBoundingClientRect().toJSON()]);
  assert.ok(button.left >= 0 && button.right <= 420 && button.bottom <= 600, `Cancel at ${JSON.stringify(button)}`);
  assert.ok(button.left >= cell.left && button.right <= cell.right, `Cancel ${JSON.stringify(button)} inside its cell ${JSON.stringify(cell)}`);
  await h.check(d);
  await d.close();
  await context.close();
});

test('Level-2 status: a feed that cannot reach its source says why, the dot in the error colour, until it is back', async () => {
  const w = await openMain(h);
  const seen = async () => ({
    dot: await w.page.locator('.toolbar .dot').evaluate((e) => [e.className, e.getAttribute('title'), getComputedStyle(e).color]),
    ladder: await w.text('.l2-panel .empty'),
  });
  // The status bar's data-level item and the toolbar's level label: their text stays, their colour is
  // never green while the feed is in trouble.
  const look = (e: Element) => [e.className, e.textContent, getComputedStyle(e).color];
  const levelItem = async () => ({
    bar: await w.page.locator('.status-bar .indicator').nth(1).evaluate(look),
    toolbar: await w.page.locator('.toolbar .l2-level').evaluate(look),
  });
  const up = { connected: true, symbol: 'ABC', protocol: 'ws', level: 'l2' };
  const refused = 'Reconnecting in 5s: Connection refused ' + EVIL;
  await w.emit('l2-connection-status', up);
  await w.settle();
  assert.deepEqual(await seen(), { dot: ['dot ok', 'WS: L2 Connected', 'rgb(51, 255, 119)'], ladder: 'Waiting for data...' });
  assert.deepEqual(await levelItem(), {
    bar: ['indicator ok', 'L2', 'rgb(51, 255, 119)'],
    toolbar: ['l2-level depth', 'L2', 'rgb(51, 255, 119)'],
  });
  await w.emit('l2-connection-status', { ...up, error: refused });
  await w.settle();
  assert.deepEqual(await seen(), { dot: ['dot error', refused, 'rgb(255, 68, 85)'], ladder: refused });
  assert.deepEqual(await levelItem(), {
    bar: ['indicator error', 'L2', 'rgb(255, 68, 85)'],
    toolbar: ['l2-level depth error', 'L2', 'rgb(255, 68, 85)'],
  });
  await noMarkup(w);
  // Depth turned off meanwhile: still the error.
  await w.emit('depth-toggle', { level: 'l1' });
  await w.settle();
  assert.deepEqual((await seen()).dot, ['dot error', refused, 'rgb(255, 68, 85)']);
  assert.deepEqual(await levelItem(), {
    bar: ['indicator error', 'L1', 'rgb(255, 68, 85)'],
    toolbar: ['l2-level error', 'L1', 'rgb(255, 68, 85)'],
  });
  await w.emit('depth-toggle', { level: 'l2' });
  // Back up: the status without the error clears it, and the ladder fills.
  await w.emit('l2-connection-status', up);
  await w.settle();
  assert.deepEqual(await seen(), { dot: ['dot ok', 'WS: L2 Connected', 'rgb(51, 255, 119)'], ladder: 'Waiting for data...' });
  assert.deepEqual(await levelItem(), {
    bar: ['indicator ok', 'L2', 'rgb(51, 255, 119)'],
    toolbar: ['l2-level depth', 'L2', 'rgb(51, 255, 119)'],
  });
  await w.emit('depth-update', {
    bids: [{ price: 10, total_size: 100, exchanges: [['Q', 100]] }], asks: [{ price: 10.01, total_size: 50, exchanges: [] }],
    spread: 0.01, best_bid: 10, best_ask: 10.01, pressure: 2, cum100: 0, cum20: 0, cum5: 0, upticks: 0, downticks: 0, total_volume: 0, vwap: 0,
  });
  await w.settle(2);
  assert.equal(await w.count('.l2-panel .empty'), 0);
  assert.ok((await w.count('.book tbody tr')) > 0);
  // A feed that ended for a reason keeps saying it.
  await w.emit('l2-connection-status', { connected: false, symbol: 'ABC', protocol: null, error: 'Connection to TWS/Gateway lost' });
  await w.settle();
  assert.deepEqual(await seen(), {
    dot: ['dot error', 'Connection to TWS/Gateway lost', 'rgb(255, 68, 85)'],
    ladder: 'Connection to TWS/Gateway lost',
  });
  await h.check(w);
  await w.close();
});

test('order ticket: one click one order, hidden prices never sent, Sent clears after 2 s', async () => {
  const w = await openMain(h, { clock: true, answers: { place_order: { hold: true } } });
  await tradingReady(w);
  await w.page.fill('.order-bar .qty', '5');
  await w.page.fill('.order-bar .price.limit', '10.5');
  await w.page.click('.send-btn');
  await w.page.click('.send-btn', { force: true });
  assert.equal((await w.calls('place_order')).length, 1);
  assert.equal(await w.text('.order-bar .status'), 'Sending...');
  await w.release('place_order', { value: null });
  await w.settle();
  assert.equal(await w.text('.order-bar .status'), 'Sent');
  await w.page.clock.runFor(2000);
  assert.equal(await w.count('.order-bar .status'), 0);
  await w.page.selectOption('.order-bar .type', 'STOP_LIMIT');
  await w.page.fill('.order-bar .price.stop', '9.9');
  await w.page.selectOption('.order-bar .type', 'LIMIT');
  assert.equal(await w.count('.order-bar .price.stop'), 0);
  await w.page.click('.send-btn');
  await w.release('place_order', { error: 'no' });
  await w.page.selectOption('.order-bar .type', 'STOP_LIMIT');
  assert.equal(await w.page.locator('.order-bar .price.stop').inputValue(), '9.9');
  await w.page.selectOption('.order-bar .type', 'MARKET');
  await w.page.click('.order-bar .sell');
  await w.page.click('.send-btn');
  await w.release('place_order', { value: null });
  const sent = (await w.calls('place_order')).map((c) => c.args);
  assert.deepEqual(sent, [
    { symbol: 'ABC', side: 'BUY', orderType: 'LIMIT', quantity: 5, price: 10.5, stopPrice: null, tif: 'DAY' },
    { symbol: 'ABC', side: 'BUY', orderType: 'LIMIT', quantity: 5, price: 10.5, stopPrice: null, tif: 'DAY' },
    { symbol: 'ABC', side: 'SELL', orderType: 'MARKET', quantity: 5, price: null, stopPrice: null, tif: 'DAY' },
  ]);
  await h.check(w);
  await w.close();
});

test('ladder and tape: bands with black text, exchange rows, tape tints over stripes', async () => {
  const w = await openMain(h, { storage: { 'varnel2-show-price-colors': 'true' } });
  await w.emit('connection-status', CONNECTED);
  await w.emit('l2-connection-status', { connected: true, symbol: 'ABC', protocol: 'ws', level: 'l2' });
  const lv = (p: number, ex: [string, number][]) => ({ price: p, total_size: ex.reduce((a, e) => a + e[1], 0), exchanges: ex });
  await w.emit('depth-update', {
    bids: [lv(10, [['Q', 100]]), lv(9.99, [['N', 100]]), lv(9.98, [['Q', 100], ['P', 200], ['', 5]])],
    asks: [lv(10.01, [['Z', 300]])], spread: 0.01, best_bid: 10, best_ask: 10.01, pressure: 1, cum100: 0.5, cum5: -0.2, upticks: 3, downticks: 1, total_volume: 12500, vwap: 0,
  });
  await w.settle(2);
  await w.emit('trades-batch', [
    { time: 'a', price: 10.01, size: 100, exchange: 'Q' },
    { time: 'b', price: 10.0, size: 0, exchange: 'N' },
    { time: 'c', price: 10.005, size: 12500, exchange: 'XX' },
  ]);
  await w.settle(2);
  assert.equal(await w.count('.book tbody tr'), 5);
  const band = await w.page.locator('.book tbody tr').nth(2).locator('td').first().evaluate((e) => {
    const s = getComputedStyle(e);
    return [s.backgroundColor, s.color, e.parentElement!.className];
  });
  assert.deepEqual(band, ['rgb(199, 170, 37)', 'rgb(0, 0, 0)', 'pc-2']);
  assert.deepEqual(await w.page.locator('.book tbody tr').nth(4).evaluate((e) => e.className), 'pc-2');
  assert.deepEqual(await w.page.locator('.book tbody tr').nth(4).locator('.bid-exch').innerText(), 'L1');
  assert.equal(await w.text('.spread'), 'Sprd 0.0100');
  assert.deepEqual(await w.page.locator('.stats .value').allInnerTexts(), ['1.00', '+0.50', '-0.20', '3↑ 1↓', '12.5K', '--']);
  assert.deepEqual(await w.page.locator('.ts-list tbody tr').evaluateAll((rs) => rs.map((r) => r.className)), ['neutral', 'sell', 'buy']);
  assert.deepEqual(await w.page.locator('.ts-list tbody tr').nth(1).locator('td').allInnerTexts(), ['b', '10.00', '--', 'NYSE']);
  const bg = (i: number) => w.page.locator('.ts-list tbody tr').nth(i).evaluate((e) => getComputedStyle(e).backgroundColor);
  assert.equal(await bg(1), 'rgba(220, 40, 40, 0.32)');
  await w.page.locator('.ts-list tbody tr').nth(2).hover();
  assert.equal(await bg(2), 'rgba(0, 180, 80, 0.32)');
  assert.match(await w.text('.ts-panel .clock'), /^\d\d:\d\d:\d\d$/);
  // Colours off: no band classes; the check box stores the preference.
  await w.page.click('.l2-header label:has-text("Colors") input');
  assert.equal(await w.count('.book tbody tr[class^="pc-"]'), 0);
  assert.equal(await w.pref('varnel2-show-price-colors'), 'false');
  // Faded cells carry the fading in their colour: an element with opacity is drawn in a layer of its
  // own, hundreds of them in a deep ladder.
  const look = (sel: string) =>
    w.page.locator(sel).first().evaluate((e) => {
      const s = getComputedStyle(e);
      return [s.opacity, s.color];
    });
  assert.deepEqual(await look('.book tbody .bid-size'), ['1', 'color(srgb 0.2 1 0.466667 / 0.7)']);
  assert.deepEqual(await look('.book tbody .ask-size'), ['1', 'color(srgb 1 0.266667 0.333333 / 0.7)']);
  assert.deepEqual(await look('.book tbody .bid-exch'), ['1', 'color(srgb 0.533333 0.533333 0.533333 / 0.7)']);
  await w.page.selectOption('.depth-select', '20');
  assert.deepEqual((await w.calls('set_l2_depth')).map((c) => c.args), [{ depth: 20 }]);
  await h.check(w);
  await w.close();
});

test('tape: prints arriving above keep the drawn rows as they are; a full burst rewrites rows in place', async () => {
  const w = await openMain(h);
  await tradingReady(w);
  const print = (time: string, price: number) => ({ time, price, size: 100, exchange: 'Q' });
  const watch = () =>
    w.page.evaluate(() => {
      (window as any).__drawn = [...document.querySelectorAll('.ts-list tbody tr')];
      (window as any).__changes = { text: 0, rows: 0 };
      (window as any).__watch?.disconnect();
      const mo = new MutationObserver((records) => {
        for (const r of records) {
          if (r.type === 'characterData') (window as any).__changes.text += 1;
          else for (const n of r.addedNodes) if ((n as Element).tagName === 'TR') (window as any).__changes.rows += 1;
        }
      });
      mo.observe(document.querySelector('.ts-list tbody')!, { subtree: true, characterData: true, childList: true });
      (window as any).__watch = mo;
    });
  const seen = () =>
    w.page.evaluate(() => {
      const rows = [...document.querySelectorAll('.ts-list tbody tr')];
      const before = (window as any).__drawn as Element[];
      return {
        count: rows.length,
        first: rows[0].querySelector('.time')!.textContent,
        kept: rows.slice(1).every((r, i) => r === before[i]),
        created: rows.filter((r) => !before.includes(r)).length,
        ...(window as any).__changes,
      };
    });
  await w.emit('trades-batch', Array.from({ length: 200 }, (_, i) => print(`a${i}`, 10 + i / 100)));
  await w.settle(2);
  // One print: the 199 rows that stay are untouched; the row of the print pushed out carries the new one.
  await watch();
  await w.emit('trades-batch', [print('new', 9.5)]);
  await w.settle(2);
  const one = await seen();
  assert.deepEqual({ ...one, text: undefined }, { count: 200, first: 'new', kept: true, created: 0, text: undefined, rows: 1 });
  assert.ok(one.text <= 4, `${one.text} texts rewritten for one print`);
  // A burst of 300: every row element stays and is rewritten; none is built.
  await watch();
  await w.emit('trades-batch', Array.from({ length: 300 }, (_, i) => print(`b${i}`, 11 + i / 100)));
  await w.settle(2);
  const burst = await seen();
  assert.equal(burst.first, 'b299');
  assert.equal(burst.created, 0);
  assert.equal(burst.rows, 0);
  await h.check(w);
  await w.close();
});

test('positions and orders: close disabled while pending, failures shown, P&L and cancel', async () => {
  const w = await openMain(h, { answers: { close_symbol_position: { hold: true }, cancel_order: { error: 'HTTP error: 409' } } });
  await tradingReady(w);
  await w.page.keyboard.press('o');
  const order = (id: string, t: string, extra: object) => ({ orderChainId: id, instrument: 'ABC', transactionTime: t, ...extra });
  await w.emit('state-update', {
    state: {
      positions: [{ symbol: 'ABC', quantity: -100, costBasis: 10, cost: -1000 }, { symbol: EVIL, quantity: 0.5 }],
      orders: [
        order('1', '2026-03-02T10:00:01Z', { side: 'BUY', status: 'FILLED', filledQuantity: 100, averagePrice: 10, legs: [{ positionEffect: 'OPENING' }] }),
        order('2', '2026-03-02T10:00:02Z', { side: 'SELL', status: 'FILLED', filledQuantity: 60, averagePrice: 10.5, legs: [{ positionEffect: 'CLOSING' }] }),
        order('3', '2026-03-02T10:00:03Z', { side: 'SELL', status: 'REJECTED', rejectReason: EVIL }),
        order('4', '2026-03-02T10:00:04Z', { side: 'BUY', status: 'NEW_STATUS', quantity: 7 }),
        { orderId: '5', instrument: 'ABC', status: 'WORKING', transactionTime: '2026-03-02T10:00:05Z' },
        'garbage',
      ],
      prices: {},
    },
  });
  await w.settle();
  assert.deepEqual(await w.page.locator('.positions-panel tbody tr').first().locator('td').allInnerTexts(), ['ABC', '-100', '10.00', '-1000.00', 'X']);
  assert.equal(await w.page.locator('.positions-panel tbody tr').nth(1).locator('td').first().innerText(), EVIL);
  await w.page.locator('.close-btn').first().click();
  await w.page.locator('.close-btn').first().click({ force: true });
  assert.deepEqual((await w.calls('close_symbol_position')).map((c) => c.args), [{ symbol: 'ABC', fraction: 1, price: 10.05 }]);
  await w.release('close_symbol_position', { error: 'Not connected' });
  await w.settle();
  assert.equal(await w.text('.status-bar .order-error'), 'Close ABC failed: Not connected');
  assert.equal(await w.page.locator('.close-btn').first().isDisabled(), false);
  // Orders: newest first; P&L; reject reason as text; cancel only on working orders with a chain id.
  assert.equal(await w.text('.orders-panel .count'), '5');
  const cells = await w.page.locator('.orders-panel tbody tr').evaluateAll((rs) =>
    rs.map((r) => [r.classList.contains('final'), r.children[0].textContent, r.children[6].textContent, r.children[9].textContent]),
  );
  assert.deepEqual(cells, [
    [false, 'ABC', '--', ''],
    [false, 'ABC', '--', 'Cancel'],
    [true, 'ABC', '--', ''],
    [true, 'ABC', '+30.00', ''],
    [true, 'ABC', '--', ''],
  ]);
  assert.equal(await w.text('.orders-panel .reject-reason'), EVIL);
  await w.page.click('.cancel-btn');
  assert.deepEqual((await w.calls('cancel_order')).map((c) => c.args), [{ orderChainId: '4' }]);
  await w.settle();
  assert.equal(await w.text('.status-bar .order-error'), 'Cancel failed: HTTP error: 409');
  // A long list draws the rows in view; scrolling brings the oldest.
  const many = Array.from({ length: 400 }, (_, i) => order(`m${i}`, `2026-03-02T11:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}Z`, { side: 'BUY', status: 'WORKING' }));
  await w.emit('state-update', { state: { positions: [], orders: many, prices: {} } });
  await w.settle();
  assert.equal(await w.text('.orders-panel .count'), '405');
  const drawn = await w.count('.orders-panel tbody tr:not(.spacer)');
  assert.ok(drawn > 10 && drawn < 200, `${drawn} rows drawn`);
  await w.page.locator('.orders-panel .table-wrap').evaluate((e) => (e.scrollTop = e.scrollHeight));
  // The oldest order is the first filled opening order.
  const lastRow = () => w.page.locator('.orders-panel tbody tr:not(.spacer)').last();
  await w.waitFor(async () => (await lastRow().locator('td').nth(8).innerText()) === (await w.page.evaluate(() => new Date('2026-03-02T10:00:01Z').toLocaleTimeString())), 'the oldest row');
  assert.equal(await lastRow().evaluate((r) => r.classList.contains('final')), true);
  assert.equal(await w.count('.orders-panel tbody tr.spacer'), 1);
  await noMarkup(w);
  await h.check(w);
  await w.close();
});

test('orders: a new order on top changes no other drawn row, and the stripes follow the places in the list', async () => {
  const w = await openMain(h);
  await tradingReady(w);
  await w.page.keyboard.press('o');
  // The instrument names each order's place in the list, newest first, once the newest (R0) is in.
  const at = (i: number) => `2026-03-02T11:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}Z`;
  const orders = Array.from({ length: 300 }, (_, i) => ({ orderChainId: `k${i}`, instrument: `R${300 - i}`, status: 'WORKING', transactionTime: at(i) }));
  const state = (list: object[]) => ({ state: { positions: [], orders: list, prices: {} } });
  await w.emit('state-update', state(orders));
  await w.settle(2);
  await w.page.evaluate(() => {
    (window as any).__changes = [];
    new MutationObserver((records) => {
      for (const r of records) {
        // The spacers' heights follow the list's length.
        const el = r.target instanceof Element ? r.target : r.target.parentElement;
        if (el?.closest('tr.spacer')) continue;
        if (r.type === 'attributes' || r.type === 'characterData') (window as any).__changes.push(r.type);
      }
    }).observe(document.querySelector('.orders-panel tbody')!, { subtree: true, attributes: true, characterData: true });
  });
  await w.emit('state-update', state([...orders, { orderChainId: 'new', instrument: 'R0', status: 'WORKING', transactionTime: at(300) }]));
  await w.settle(2);
  assert.deepEqual(await w.page.evaluate(() => (window as any).__changes), []);
  const stripes = () =>
    w.page.locator('.orders-panel tbody tr:not(.spacer)').evaluateAll((rs) =>
      rs.map((r) => [Number(r.querySelector('.sym')!.textContent!.slice(1)), getComputedStyle(r).backgroundColor]),
    );
  const check = async () => {
    const rows = await stripes();
    assert.ok(rows.length > 10, `${rows.length} rows drawn`);
    for (const [place, bg] of rows) assert.equal(bg !== 'rgba(0, 0, 0, 0)', (place as number) % 2 === 1, `row ${place}: ${bg}`);
  };
  await check();
  // Scrolled to where the first drawn row has an even place, and to where it has an odd one.
  for (const top of [20 * 40 + 5, 20 * 41 + 5]) {
    await w.page.locator('.orders-panel .table-wrap').evaluate((e, y) => (e.scrollTop = y), top);
    await w.settle(3);
    await check();
  }
  await h.check(w);
  await w.close();
});

test('settings: the mask goes back untouched, hidden fields are sent, hotkey save keeps what the tables hide', async () => {
  const config = {
    broker_type: 'ibkr', base_url: 'https://dx.example', username: 'u', password: '••••••••', gateway_address: '1.2.3.4:4002',
    client_id: 7, account_id: 'A', allow_live: false, theme: '', auto_connect_broker: false, auto_reconnect: true, debug_log_file: './d.log',
  };
  const l2 = {
    remote: 'wss://r', api_key: '••••••••', protocol: 'quic-tunnel', quic_url: 'q', tunnel_quic_url: 't', tunnel_ibkr_host: 'h',
    broker_tunnel: true, luld_enabled: false, depth: 10, market_data_source: 'ibkr',
  };
  const hotkeys = [{ key: 'F1', action: 'toggle_debug' }, { key: 'x', action: 'connect' }, { key: '!', action: 'limit_buy', quantity: 2 }];
  const w = await openMain(h, { answers: { get_config: { value: config }, get_l2_settings: { value: l2 }, get_hotkeys: { value: hotkeys } } });
  await w.page.keyboard.press('Escape');
  assert.equal(await w.count('.modal .tab.active'), 1);
  assert.equal(await w.count('.modal input[type=password]'), 1, 'the password is hidden with the type ibkr');
  assert.equal(await w.page.locator('.modal label:has-text("Gateway")').getAttribute('class'), 'label disabled');
  await w.page.click('.save-btn');
  await w.waitFor(async () => (await w.calls('save_l2_settings')).length === 1, 'the save');
  assert.deepEqual((await w.calls('save_config'))[0].args, { config });
  assert.deepEqual((await w.calls('save_l2_settings'))[0].args, {
    remote: 'wss://r', apiKey: '••••••••', protocol: 'quic-tunnel', quicUrl: 'q', tunnelQuicUrl: 't', tunnelIbkrHost: 'h',
    brokerTunnel: true, luldEnabled: false, marketDataSource: 'ibkr',
  });
  await w.waitFor(async () => (await w.count('.status-msg')) === 1, 'Saved');
  // The API key field holds the mask; show reveals it as it is, never a stored secret.
  await w.page.click('.modal label:has-text("API Key") .toggle-vis');
  assert.equal(await w.page.locator('.modal label:has-text("API Key") input').inputValue(), '••••••••');
  await w.page.click('.tab:has-text("Trade Keys")');
  await w.waitFor(async () => (await w.count('.hk-row')) === 1, 'trade rows');
  await w.page.click('.btn-add');
  await w.page.locator('.hk-row').nth(1).locator('.hk-col-key input').fill('Shift+2');
  await w.page.click('.save-btn');
  await w.waitFor(async () => (await w.calls('save_hotkeys')).length === 1, 'the hotkey save');
  const saved = (await w.calls('save_hotkeys'))[0].args.hotkeys as any[];
  assert.deepEqual(saved[0], { key: 'F1', action: 'toggle_debug' });
  assert.deepEqual(saved.slice(-2), [
    { key: '!', action: 'limit_buy', quantity: 2, price_offset: null },
    { key: '@', action: 'limit_buy', quantity: null, price_offset: null },
  ]);
  assert.ok(saved.some((b) => b.key === 'x' && b.action === 'connect'));
  assert.ok(!saved.some((b) => b.key === 'c'));
  await w.waitFor(async () => (await w.calls('get_hotkeys')).length >= 4, 'the table reload');
  // A failed save shows the core's text and skips the rest.
  await w.page.click('.tab:has-text("Broker")');
  await w.set('save_config', { error: 'Failed to save config: ' + EVIL });
  await w.page.click('.save-btn');
  await w.waitFor(async () => (await w.text('.status-msg')).startsWith('Error'), 'the error');
  assert.equal(await w.text('.status-msg'), 'Error: Failed to save config: ' + EVIL);
  assert.equal((await w.calls('save_l2_settings')).length, 1);
  await noMarkup(w);
  await h.check(w);
  await w.close();
});

test('settings: a tab saves only after its loads succeeded; failures, time-outs and wrong answers are shown with Retry', async () => {
  const config = {
    broker_type: 'dxtrade', base_url: 'https://dx.example', username: 'u', password: '', gateway_address: '', client_id: null,
    account_id: 'A', allow_live: false, theme: null, auto_connect_broker: false, auto_reconnect: false, debug_log_file: './d.log',
  };
  const l2 = {
    remote: 'wss://r', api_key: '', protocol: 'ws', quic_url: 'q', tunnel_quic_url: 't', tunnel_ibkr_host: 'h',
    broker_tunnel: false, luld_enabled: true, depth: 20, market_data_source: 'ibkr',
  };
  const orderSettings = {
    default_order_type: 'market', default_quantity: 5, default_tif: 'GTC', default_price_offset: 0.01, close_order_type: 'market', close_price_offset: 0.03,
  };
  const hotkeys = [{ key: '!', action: 'limit_buy', quantity: 3 }, { key: 'F1', action: 'toggle_debug' }];
  const w = await openMain(h, {
    clock: true,
    answers: {
      get_config: { error: 'keyring locked' },
      get_l2_settings: { value: l2 },
      get_order_settings: { value: { close_order_type: 'market' } },
      get_hotkeys: { value: hotkeys },
    },
  });
  // The hotkey sheet's own loads are done; the dialog asks on its first switch to a hotkey tab.
  await w.set('get_hotkeys', { hold: true });
  await w.page.keyboard.press('Escape');
  await w.settle();
  const status = () => w.page.locator('.modal .load-status').allInnerTexts();
  const saveDisabled = () => w.page.locator('.save-btn').isDisabled();
  const tab = async (name: string) => {
    await w.page.click(`.tab:text-is("${name}")`);
    await w.settle();
  };
  const writes = async () =>
    (await Promise.all(['save_config', 'save_l2_settings', 'save_order_settings', 'save_hotkeys'].map((c) => w.calls(c)))).flat().map((c) => c.cmd);
  const cases: [string, RegExp][] = [
    ['Broker', /^Error: keyring locked\s+Retry$/],
    ['Debug', /^Error: keyring locked\s+Retry$/],
    ['Orders', /^Error: unexpected answer to get_order_settings \(default_order_type, default_tif, default_quantity, default_price_offset, close_price_offset\)\s+Retry$/],
    ['Trade Keys', /^Loading\.\.\.$/],
  ];
  for (const [name, want] of cases) {
    await tab(name);
    assert.match((await status()).join('|'), want, name);
    assert.equal(await saveDisabled(), true, name);
    const field = w.page.locator('.modal :is(input, select)');
    if ((await field.count()) > 0) assert.equal(await field.first().isDisabled(), true, `${name}: no edits into a tab that cannot be saved`);
    await w.page.click('.save-btn', { force: true });
  }
  // The hotkeys never answered: after the time limit the tab says so; Retry asks again.
  await w.page.clock.runFor(15_000);
  await w.settle();
  assert.match((await status()).join('|'), /^Error: get_hotkeys did not answer\s+Retry$/);
  await w.set('get_hotkeys', { error: 'HTTP 500' });
  await w.page.click('.retry-btn');
  await w.settle();
  assert.match((await status()).join('|'), /^Error: HTTP 500\s+Retry$/);
  assert.equal(await saveDisabled(), true);
  await w.page.click('.save-btn', { force: true });
  await w.settle();
  assert.deepEqual(await writes(), [], 'nothing written while loads failed');
  // Mended loads: every tab saves exactly what came, with the user's own change.
  await w.set('get_hotkeys', { value: hotkeys });
  await w.page.click('.retry-btn');
  await w.waitFor(async () => (await w.count('.hk-row')) === 1, 'the trade rows');
  assert.equal(await w.release('get_hotkeys', { value: [] }), true, 'the timed-out request answers late');
  await w.settle();
  assert.equal(await w.count('.hk-row'), 1, 'a late answer to a replaced request is dropped');
  await w.page.click('.save-btn');
  await w.waitFor(async () => (await w.calls('save_hotkeys')).length === 1, 'the hotkey save');
  assert.deepEqual((await w.calls('save_hotkeys'))[0].args.hotkeys, [{ key: 'F1', action: 'toggle_debug' }, ...BUILTIN_APP_ROWS, { key: '!', action: 'limit_buy', quantity: 3, price_offset: null }]);
  // A switch to a tab asks again for what it lacks.
  await w.set('get_order_settings', { value: orderSettings });
  await tab('Orders');
  await w.page.locator('.modal label:has-text("Quantity") input').fill('7');
  await w.page.click('.save-btn');
  await w.waitFor(async () => (await w.calls('save_order_settings')).length === 1, 'the order settings save');
  assert.deepEqual((await w.calls('save_order_settings'))[0].args, { settings: { ...orderSettings, default_quantity: 7 } });
  await w.set('get_config', { value: config });
  await tab('Broker');
  assert.deepEqual(await status(), []);
  await w.page.click('.save-btn');
  await w.waitFor(async () => (await w.calls('save_l2_settings')).length === 1, 'the broker save');
  assert.deepEqual((await w.calls('save_config'))[0].args, { config });
  assert.deepEqual((await w.calls('save_l2_settings'))[0].args, {
    remote: 'wss://r', apiKey: '', protocol: 'ws', quicUrl: 'q', tunnelQuicUrl: 't', tunnelIbkrHost: 'h', brokerTunnel: false, luldEnabled: true, marketDataSource: 'ibkr',
  });
  await h.check(w);
  await w.close();
});

test('settings: the theme goes back as it came, and a Broker tab waits for both its loads', async () => {
  const base = {
    broker_type: 'ibkr', base_url: '', username: '', password: '', gateway_address: '127.0.0.1:4002', client_id: 3,
    account_id: '', allow_live: false, auto_connect_broker: true, auto_reconnect: false, debug_log_file: './varnel2-debug.log',
  };
  const l2 = {
    remote: '', api_key: '', protocol: 'quic', quic_url: '', tunnel_quic_url: '', tunnel_ibkr_host: '', broker_tunnel: false,
    luld_enabled: false, depth: 10, market_data_source: 'broker',
  };
  const cases: [string, Record<string, unknown>][] = [
    ['null', { ...base, theme: null }],
    ['absent', base],
    ['a name', { ...base, theme: 'dark' }],
  ];
  for (const [name, config] of cases) {
    const w = await openMain(h, { answers: { get_config: { value: config }, get_l2_settings: { hold: true } } });
    await w.page.keyboard.press('Escape');
    assert.equal(await w.page.locator('.save-btn').isDisabled(), true, `${name}: market data still loading`);
    // The ladder asks too; every held answer goes.
    while (await w.release('get_l2_settings', { value: l2 }));
    await w.waitFor(async () => !(await w.page.locator('.save-btn').isDisabled()), 'both loads');
    await w.page.click('.tab:text-is("Debug")');
    await w.page.click('.save-btn');
    await w.waitFor(async () => (await w.calls('save_config')).length === 1, 'the save');
    assert.deepEqual((await w.calls('save_config'))[0].args, { config }, name);
    await h.check(w);
    await w.close();
  }
});

test('detached panel: state at mount, rounded limit close for the streamed symbol, market otherwise, its own error line', async () => {
  const w = await h.open('detached', {
    clock: true,
    answers: {
      get_trading_state: { value: { connected: true, account: 'A', state: { positions: [{ symbol: 'ABC', quantity: 100 }, { symbol: 'XYZ', quantity: -5 }], orders: [], instruments: [{ symbol: 'ABC', priceIncrement: 0.05 }] } } },
      get_session_orders: { value: [{ orderChainId: 'j1', instrument: 'ABC', status: 'FILLED', transactionTime: '2026-03-02T09:00:00Z' }] },
      get_order_settings: { value: { default_order_type: 'limit', default_quantity: 1, default_tif: 'DAY', default_price_offset: 0, close_order_type: 'limit', close_price_offset: 0.03 } },
      close_symbol_position: { error: 'Not connected' },
    },
  });
  await w.waitFor(async () => (await w.calls('get_order_settings')).length === 1, 'the panel start-up');
  await w.settle();
  await w.emit('l2-connection-status', { connected: true, symbol: 'ABC', protocol: 'ws', level: 'l2' });
  await w.emit('depth-update', { best_bid: 10.0, best_ask: 10.02 });
  await w.settle(2);
  assert.equal(await w.text('.orders-panel .count'), '1');
  await w.page.locator('.close-btn').nth(0).click();
  await w.page.locator('.close-btn').nth(1).click();
  assert.deepEqual((await w.calls('close_symbol_position')).map((c) => c.args), [
    { symbol: 'ABC', fraction: 1, price: 9.95 },
    { symbol: 'XYZ', fraction: 1, price: null },
  ]);
  await w.settle();
  assert.equal(await w.text('.panel-error'), 'Close XYZ failed: Not connected');
  await w.page.clock.runFor(8000);
  assert.equal(await w.count('.panel-error'), 0);
  // Resizable columns stop at 30 px.
  const grip = w.page.locator('.orders-panel th').nth(3).locator('.resize-handle');
  const box = (await grip.boundingBox())!;
  await w.page.mouse.move(box.x + 2, box.y + 2);
  await w.page.mouse.down();
  await w.page.mouse.move(box.x - 40, box.y + 2, { steps: 2 });
  await w.page.mouse.up();
  assert.equal(await w.page.locator('.orders-panel th').nth(3).evaluate((e) => e.getBoundingClientRect().width), 30);
  await h.check(w);
  await w.close();
});

test('locator panel: the destination follows the list; none left disables Request', async () => {
  const w = await h.open('locator', { answers: { get_short_locate_destinations: { value: ['LOC1', 'LOC2'] } } });
  await w.waitFor(async () => (await w.count('.input-dest option')) === 2, 'destinations');
  await w.page.fill('.input-sym', 'abc');
  await w.page.selectOption('.input-dest', 'LOC2');
  const steps: [string[], string, boolean][] = [
    [['LOC0', 'LOC2'], 'LOC2', false],
    [['LOC3', 'LOC4'], 'LOC3', false],
    [[], '', true],
    [['LOC5'], 'LOC5', false],
  ];
  for (const [list, chosen, disabled] of steps) {
    await w.emit('short-locate-destinations', list);
    await w.settle();
    assert.equal(await w.page.locator('.input-dest').inputValue(), chosen, list.join());
    assert.equal(await w.page.locator('.btn-request').isDisabled(), disabled, list.join());
    if (list.length === 0) assert.equal(await w.text('.input-dest option'), 'No destinations');
  }
  await w.page.click('.btn-request');
  assert.deepEqual((await w.calls('request_short_locate')).map((c) => c.args), [{ symbol: 'ABC', quantity: 100, destination: 'LOC5' }]);
  await h.check(w);
  await w.close();
});

test('locator panel: request, REJECTED shown unchanged, countdown, accept disabled while pending', async () => {
  const w = await h.open('locator', {
    clock: true,
    answers: {
      get_short_locate_destinations: { value: ['LOC1', 'LOC2'] },
      request_short_locate: { error: 'REJECTED: Short locate for ABC rejected by broker (none)' },
      accept_short_locate: { hold: true },
    },
  });
  await w.waitFor(async () => (await w.count('.input-dest option')) === 2, 'destinations');
  assert.equal(await w.page.locator('.btn-request').isDisabled(), true);
  await w.page.fill('.input-sym', ' abc ');
  await w.page.fill('.input-qty', '150.6');
  await w.page.press('.input-sym', 'Enter');
  await w.settle();
  assert.deepEqual((await w.calls('request_short_locate')).map((c) => c.args), [{ symbol: 'ABC', quantity: 151, destination: 'LOC1' }]);
  assert.equal(await w.text('.locate-status'), 'REJECTED: Short locate for ABC rejected by broker (none)');
  assert.equal(await w.page.locator('.locate-status').getAttribute('class'), 'locate-status error');
  const now = await w.page.evaluate(() => Date.now());
  const quoted = (id: string, secs: number) => ({
    id, symbol: 'ABC', requestedQuantity: 100, destination: 'LOC1', status: 'QUOTED', createdAt: '2026-03-02T14:29:00Z',
    quote: { availableQuantity: 100, ratePerShare: 0.0123, totalCost: 1.23, expiresAt: new Date(now + secs * 1000).toISOString() },
  });
  await w.emit('short-locate-update', quoted('q1', 125));
  await w.emit('short-locate-update', { id: 'q2', symbol: EVIL, status: 'PENDING', createdAt: 'junk', quote: { expiresAt: 'junk' } });
  await w.settle();
  assert.equal(await w.text('.countdown'), '2:05');
  await w.page.clock.runFor(115_000);
  assert.equal(await w.text('.countdown'), '10s');
  assert.equal(await w.page.locator('.countdown').getAttribute('class'), 'countdown urgent');
  await w.page.click('.btn-accept');
  await w.page.click('.btn-accept', { force: true });
  assert.equal((await w.calls('accept_short_locate')).length, 1);
  assert.equal(await w.page.locator('.btn-decline').isDisabled(), true);
  await w.release('accept_short_locate', { value: null });
  await w.page.clock.runFor(10_000);
  assert.equal(await w.text('.countdown'), 'expired');
  assert.equal(await w.count('.btn-accept'), 0);
  // 'junk' sorts after the dates as text, so that request comes first.
  assert.equal(await w.page.locator('.table-row').nth(0).locator('.col-sym').innerText(), EVIL);
  assert.equal(await w.page.locator('.table-row').nth(0).locator('.col-time').innerText(), '--');
  await noMarkup(w);
  await h.check(w);
  await w.close();
});
