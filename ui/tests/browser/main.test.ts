import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { Harness } from '../harness';
import { openMain, startupDone, store, tradingReady } from './common';

let h: Harness;
before(async () => {
  h = await Harness.start();
});
afterEach(async () => {
  const errs = h.errors.splice(0);
  assert.deepEqual(errs, []);
});
after(() => h.close());

test('start-up: title, version, last symbol, listeners; auto-connect error shown', async () => {
  const w = await h.open(null, {
    storage: { 'varnel2-last-symbol': 'MSFT' },
    answers: {
      get_ui_settings: { value: { splash_timeout_secs: 0, theme: '', auto_connect_broker: true } },
      connect_broker: { error: 'HTTP error: 503' },
    },
  });
  await startupDone(w);
  assert.equal(await w.page.title(), 'varNel2 v0.9.0 (test)');
  assert.equal(await w.text('.status-bar .version'), 'v0.9.0 (test)');
  assert.equal(await store(w, 'l2Symbol'), 'MSFT');
  assert.equal((await w.calls('connect_l1')).length, 0, 'no market data is started');
  await w.waitFor(async () => (await store(w, 'brokerStatus')) === 'Error: HTTP error: 503', 'the connect error');
  const first = (await w.calls())[0];
  assert.deepEqual([first?.cmd, first?.rendered], ['get_config', false], 'the configuration is asked for before the first render');
  const order = (await w.calls()).map((c) => c.cmd).filter((c) => ['get_hotkeys', 'get_ui_settings', 'connect_broker', 'get_order_settings'].includes(c));
  assert.deepEqual(order.slice(-3), ['get_ui_settings', 'connect_broker', 'get_order_settings']);
  const listening = await w.page.evaluate(() =>
    ['connection-status', 'auto-reconnect', 'state-update', 'depth-update', 'trades-batch', 'detached-panel-closed', 'locator-panel-closed', 'window:resized', 'window:moved']
      .map((e) => (window as any).__fake.listening(e)),
  );
  assert.deepEqual(listening, [1, 1, 1, 1, 1, 1, 1, 1, 1]);
  await h.check(w);
  await w.close();
});

test('a failed first configuration read is handled where it is made; the label stays "Broker"', async () => {
  const w = await h.open(null, { answers: { get_config: { error: 'config unreadable' } } });
  await startupDone(w);
  assert.equal((await w.calls())[0]?.cmd, 'get_config');
  assert.equal(await w.text('.connect-btn'), 'Connect Broker');
  await h.check(w);
  await w.close();
});

test('hotkey sheet: rows as text, timer armed once the time-out is known, fade then gone', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const w = await h.open(null, {
    clock: true,
    answers: {
      get_ui_settings: { hold: true },
      get_hotkeys: { value: [{ key: 'Shift+1', action: 'limit_buy', quantity: 2, price_offset: 0.05 }, { key: evil, action: 'refresh' }] },
    },
  });
  await w.waitFor(async () => (await w.count('.hotkey-splash .key:text-is("Shift+!")')) === 1, 'the reloaded sheet rows');
  const trading = await w.page.locator('.hotkey-splash .col').nth(1).locator('.row').allInnerTexts();
  assert.deepEqual(trading.map((t) => t.replace(/\s+/g, ' ')), ['Shift+D toggle_debug', 'Shift+! Limit Buy (2, +0.05)']);
  const app = await w.page.locator('.hotkey-splash .col').nth(0).locator('.key').allInnerTexts();
  assert.deepEqual(app.slice(0, 2), ['Esc', 'Ctrl+w']);
  assert.ok(app.includes(evil));
  assert.equal(await w.count('.hotkey-splash img'), 0);
  await w.page.clock.runFor(120_000);
  assert.equal(await w.count('.hotkey-splash'), 1, 'no timer before the time-out is known');
  await w.release('get_ui_settings', { value: { splash_timeout_secs: 10, theme: '', auto_connect_broker: false } });
  await w.settle();
  await w.page.clock.runFor(9_900);
  assert.equal(await w.count('.hotkey-splash.fading'), 0);
  await w.page.clock.runFor(200);
  assert.equal(await w.count('.hotkey-splash.fading'), 1);
  await w.page.clock.runFor(250);
  assert.equal(await w.count('.hotkey-splash'), 0);
  assert.equal(await w.page.evaluate(() => (window as any).__pwned), undefined);
  // '?' shows it again; the time-out is known, so its timer starts at once; a click dismisses too.
  await w.page.keyboard.press('?');
  await w.settle();
  assert.equal(await w.count('.hotkey-splash'), 1);
  await w.page.clock.runFor(10_300);
  assert.equal(await w.count('.hotkey-splash'), 0);
  await w.page.keyboard.press('?');
  await w.settle();
  await w.page.click('.hotkey-splash .header');
  await w.page.clock.runFor(300);
  assert.equal(await w.count('.hotkey-splash'), 0);
  await h.check(w);
  await w.close();
});

test('hotkey sheet: a failed settings read arms 60 s; keys are ignored while it shows', async () => {
  const w = await h.open(null, { clock: true, answers: { get_ui_settings: { error: 'nope' } } });
  await startupDone(w);
  await w.page.keyboard.press('m');
  assert.equal(await w.pref('varnel2-layout'), null, 'the key only dismissed the sheet');
  await w.page.clock.runFor(300);
  assert.equal(await w.count('.hotkey-splash'), 0);
  await w.page.keyboard.press('?');
  await w.settle();
  await w.page.clock.runFor(59_900);
  assert.equal(await w.count('.hotkey-splash.fading'), 0);
  await w.page.clock.runFor(200);
  assert.equal(await w.count('.hotkey-splash.fading'), 1);
  await h.check(w);
  await w.close();
});

const layoutOf = async (w: Awaited<ReturnType<typeof openMain>>) => {
  const cls = await w.page.locator('.main').getAttribute('class');
  return cls!.includes('compact') ? 'compact' : cls!.includes('wide') ? 'wide' : 'standard';
};

test('layout at start from the preferences', async () => {
  const cases: [Record<string, string>, string][] = [
    [{}, 'standard'],
    [{ 'varnel2-compact': 'true' }, 'compact'],
    [{ 'varnel2-layout': 'wide', 'varnel2-compact': 'true' }, 'wide'],
    [{ 'varnel2-layout': 'bogus' }, 'standard'],
    [{ 'varnel2-layout': 'compact' }, 'compact'],
  ];
  for (const [storage, want] of cases) {
    const w = await h.open(null, { storage });
    await startupDone(w);
    assert.equal(await layoutOf(w), want, JSON.stringify(storage));
    await w.close();
  }
});

test('layouts, panes, panels and always-on-top by key', async () => {
  const w = await openMain(h);
  assert.equal(await w.count('.panels > .right-panel'), 1);
  assert.equal(await w.count('.left-panel'), 0);
  await w.page.keyboard.press('o');
  assert.equal(await w.count('.left-panel .positions-pane .positions-panel'), 1);
  assert.equal(await w.count('.left-panel .orders-pane .orders-panel'), 1);
  assert.equal(await w.page.locator('.right-panel').evaluate((e) => (e as HTMLElement).style.width), '380px');
  await w.page.keyboard.press('m');
  assert.equal(await layoutOf(w), 'wide');
  assert.equal(await w.count('.wide-panels .wide-top .l2-pane + .handle + .wide-ts'), 1);
  assert.equal(await w.count('.wide-bottom .inner-positions'), 1);
  await w.page.keyboard.press('m');
  assert.equal(await layoutOf(w), 'compact');
  assert.equal(await w.pref('varnel2-layout'), 'compact');
  assert.equal(await w.count('.compact-panels .compact-book .inner-orders'), 1);
  await w.page.keyboard.press('m');
  assert.equal(await layoutOf(w), 'standard');
  // The panel open: depth and tape side by side, no positions or orders; its closed event restores.
  await w.page.keyboard.press('t');
  assert.deepEqual((await w.calls('open_detached_panel')).map((c) => c.args), [{ alwaysOnTop: false }]);
  assert.equal(await w.count('.wide-panels'), 1);
  assert.equal(await w.count('.positions-panel'), 0);
  await w.emit('detached-panel-closed', null);
  await w.settle();
  assert.equal(await w.count('.left-panel'), 1);
  await w.page.keyboard.press('a');
  assert.deepEqual((await w.ops('set_always_on_top')).map((o) => o.args), [{ alwaysOnTop: true }]);
  assert.equal(await w.pref('varnel2-aot'), 'true');
  await w.page.keyboard.press('t');
  await w.page.keyboard.press('t');
  assert.deepEqual((await w.calls('open_detached_panel')).map((c) => c.args), [{ alwaysOnTop: false }, { alwaysOnTop: true }]);
  assert.equal((await w.calls('close_detached_panel')).length, 1);
  await w.page.keyboard.press('l');
  await w.emit('locator-panel-closed', null);
  await w.page.keyboard.press('l');
  assert.equal((await w.calls('open_locator_panel')).length, 2);
  assert.equal((await w.calls('close_locator_panel')).length, 0);
  // Compact with the panel open drops the book block.
  await w.page.keyboard.press('m'); // wide
  await w.page.keyboard.press('m'); // compact
  await w.page.keyboard.press('t');
  assert.equal(await w.count('.compact-book'), 0);
  await h.check(w);
  await w.close();
});

test('layout changes and swaps keep the ladder depth and the tape clock, and ask for the depth once', async () => {
  const l2 = {
    remote: '', api_key: '', protocol: 'ws', quic_url: '', tunnel_quic_url: '', tunnel_ibkr_host: '', broker_tunnel: false,
    luld_enabled: false, depth: 20, market_data_source: 'ibkr',
  };
  const w = await openMain(h, { clock: true, answers: { get_l2_settings: { value: l2 } } });
  await tradingReady(w);
  const depth = () => w.page.locator('.depth-select').inputValue();
  await w.waitFor(async () => (await depth()) === '20', 'the configured depth');
  await w.page.selectOption('.depth-select', '30');
  const asked = (await w.calls('get_l2_settings')).length;
  const clock = await w.text('.ts-panel .clock');
  assert.match(clock, /^\d\d:\d\d:\d\d$/);
  for (const step of ['swap', 'm', 'm', 'm', 'swap']) {
    const mark = () => w.page.evaluate(() => [...document.querySelectorAll('.l2-panel, .ts-panel')].map((e) => ((e as any).__kept ??= 'kept')));
    await mark();
    if (step === 'swap') await w.page.click('.swap-btn');
    else await w.page.keyboard.press(step);
    // A swap moves the two panes; a layout change builds them afresh.
    if (step === 'swap') assert.deepEqual(await w.page.evaluate(() => [...document.querySelectorAll('.l2-panel, .ts-panel')].map((e) => (e as any).__kept)), ['kept', 'kept']);
    // No frame and no timer has run since: what the panes show as soon as they are built.
    assert.equal(await depth(), '30', step);
    assert.equal(await w.text('.ts-panel .clock'), clock, step);
  }
  await w.settle(3);
  assert.equal(await depth(), '30');
  assert.equal((await w.calls('get_l2_settings')).length, asked, 'no second ask');
  assert.deepEqual((await w.calls('set_l2_depth')).map((c) => c.args), [{ depth: 30 }]);
  await h.check(w);
  await w.close();
});

test('dividers follow the pointer within their ranges', async () => {
  const w = await openMain(h);
  const ts = () => w.page.locator('.ts-pane, .ts-pane-top').evaluate((e) => (e as HTMLElement).style.height);
  const dragBy = async (selector: string, dy: number) => {
    const box = (await w.page.locator(selector).boundingBox())!;
    const x = box.x + box.width / 2, y = box.y + box.height / 2;
    await w.page.mouse.move(x, y);
    await w.page.mouse.down();
    assert.equal(await w.page.evaluate(() => document.body.style.cursor), 'row-resize');
    await w.page.mouse.move(x, y + dy, { steps: 3 });
    await w.page.mouse.up();
    assert.equal(await w.page.evaluate(() => document.body.style.cursor), '');
  };
  await dragBy('.pane-divider .handle', 50);
  assert.equal(await ts(), '350px');
  await w.page.click('.swap-btn');
  assert.equal(await w.count('.right-panel > .ts-pane-top:first-child'), 1);
  await dragBy('.pane-divider .handle', 50);
  assert.equal(await ts(), '400px');
  await dragBy('.pane-divider .handle', -1000);
  assert.equal(await ts(), '100px');
  // Compact: the block above its divider grows when dragged up, and the standard pane carries it.
  await w.page.keyboard.press('o');
  await w.page.keyboard.press('m');
  await w.page.keyboard.press('m');
  await dragBy('.compact-panels > .handle.vertical', -40);
  assert.equal(await w.page.locator('.compact-book').evaluate((e) => (e as HTMLElement).style.height), '200px');
  await w.page.keyboard.press('m');
  assert.equal(await w.page.locator('.positions-pane').evaluate((e) => (e as HTMLElement).style.height), '200px');
  await h.check(w);
  await w.close();
});

test('window geometry: restored at start, saved 500 ms after the last change', async () => {
  const cases: [string, string[]][] = [
    [JSON.stringify({ width: 1200, height: 700, x: 5, y: 6 }), ['set_size', 'set_position']],
    [JSON.stringify({ width: 0, height: 700, x: 5, y: 6 }), ['set_position']],
    ['{not json', []],
  ];
  for (const [geo, want] of cases) {
    const w = await h.open(null, { storage: { 'varnel2-window-geo': geo } });
    await startupDone(w);
    const ops = (await w.ops()).map((o) => o.op).filter((o) => o === 'set_size' || o === 'set_position');
    assert.deepEqual(ops, want, geo);
    await w.close();
  }
  const w = await openMain(h, { clock: true });
  await w.emit('window:resized', { width: 1000, height: 600 });
  await w.page.clock.runFor(400);
  await w.emit('window:moved', { x: 1, y: 2 });
  await w.page.clock.runFor(400);
  assert.equal(await w.pref('varnel2-window-geo'), null);
  await w.page.clock.runFor(150);
  await w.settle();
  assert.deepEqual(JSON.parse((await w.pref('varnel2-window-geo'))!), { width: 1400, height: 800, x: 10, y: 20 });
  await h.check(w);
  await w.close();
});

test('status bar items and text-only broker texts', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const w = await openMain(h);
  const items = () => w.page.locator('.status-bar > span').allInnerTexts();
  assert.deepEqual(await items(), ['OFF', 'L2: OFF', '', 'Esc: Config', 'v0.9.0 (test)']);
  await w.emit('connection-status', { connected: true, account: 'A', status: evil });
  await w.emit('l2-connection-status', { connected: true, symbol: 'ABC', protocol: 'quic', level: 'l2' });
  await w.emit('depth-update', { best_bid: 1, best_ask: 2, update_count: 42 });
  await w.emit('depth-status', evil);
  await w.settle(2);
  assert.deepEqual(await items(), ['ON', 'L2', 'QUIC: ON', '42 updates', evil, '', 'Esc: Config', 'v0.9.0 (test)']);
  assert.equal(await w.text('.toolbar .status'), evil);
  await w.page.keyboard.press('m');
  await w.page.keyboard.press('m');
  assert.deepEqual(await items(), ['ON', 'L2', evil, '', 'v0.9.0 (test)']);
  await w.emit('depth-toggle', { level: 'l1' });
  await w.emit('depth-status', '');
  await w.settle();
  assert.deepEqual(await items(), ['ON', 'L1', '', 'v0.9.0 (test)']);
  assert.equal(await w.count('img'), 0);
  assert.equal(await w.page.evaluate(() => (window as any).__pwned), undefined);
  // A throwing listener never stops later events; a bad payload changes nothing.
  await w.emit('connection-status', 'garbage');
  await w.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  await w.settle();
  assert.equal((await items())[0], 'OFF');
  await h.check(w);
  await w.close();
});

test('panels: the detached store takes main-addressed events without auto-reconnect; the locator its three', async () => {
  const d = await h.open('detached');
  const l = await h.open('locator');
  const events = ['connection-status', 'auto-reconnect', 'state-update', 'depth-update', 'short-locate-update'];
  const listening = (w: typeof d) => w.page.evaluate((ev) => ev.map((e) => (window as any).__fake.listening(e)), events);
  await d.waitFor(async () => (await listening(d))[0] === 1, 'panel listeners');
  assert.deepEqual(await listening(d), [1, 0, 1, 1, 1]);
  assert.deepEqual(await listening(l), [1, 0, 0, 0, 1]);
  assert.equal((await d.calls('get_config')).length + (await l.calls('get_config')).length, 0, 'panels ask for no configuration');
  assert.equal(await d.count('.detached-root'), 1);
  assert.equal(await l.count('.locator-root'), 1);
  await d.emit('state-update', { state: { positions: [], orders: [] } });
  assert.deepEqual(await store(d, 'tradingState'), { positions: [], orders: [] });
  await h.check(d, l);
  await d.close();
  await l.close();
});

test('outside the shell the page says so', async () => {
  const w = await h.open(null, { noBridge: true });
  assert.match(await w.text('.outside-shell'), /only inside the varnel2 application/);
  await h.check(w);
  await w.close();
});
