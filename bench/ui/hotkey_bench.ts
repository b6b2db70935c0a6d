// From a trade key's keydown to place_order at the bridge, in Chromium with the real bundle, while a
// 30-level book arrives every 100 ms and a 512-trade batch every 100 ms. Prints the median.
import { Harness } from '../../ui/tests/harness';

const PRESSES = 500;

function level(price: number, i: number) {
  return { price, total_size: 100 + i, exchanges: [['Q', 60 + i], ['N', 40]] };
}

const h = await Harness.start();
try {
  const w = await h.open(null, {
    answers: {
      get_hotkeys: { value: [{ key: 'x', action: 'limit_buy', quantity: 1, price_offset: 0.01 }] },
      get_ui_settings: { value: { splash_timeout_secs: 0, theme: '', auto_connect_broker: false } },
    },
  });
  await w.waitFor(async () => (await w.calls('get_order_settings')).length > 0, 'start-up');
  await w.page.keyboard.press('Shift');
  await w.waitFor(async () => (await w.count('.hotkey-splash')) === 0, 'the sheet to go');
  await w.emit('connection-status', { connected: true, account: 'A', status: 'dxTrade: Connected' });
  await w.emit('l2-connection-status', { connected: true, symbol: 'ABC', protocol: 'ws', level: 'l2' });
  await w.page.evaluate(
    ([bids, asks]) => {
      const fake = (window as any).__fake;
      let n = 0;
      const trades = Array.from({ length: 512 }, (_, i) => ({ time: '09:30:00.000', price: 10 + (i % 10) / 100, size: 100, exchange: 'Q' }));
      (window as any).__feed = setInterval(() => {
        n += 1;
        fake.emit('depth-update', { symbol: 'ABC', bids, asks, spread: 0.01, best_bid: 10, best_ask: 10.01, update_count: n, pressure: 1 });
        fake.emit('trades-batch', trades);
      }, 100);
      (window as any).__downs = [];
      window.addEventListener('keydown', (e) => (window as any).__downs.push(e.timeStamp), { capture: true });
    },
    [
      Array.from({ length: 30 }, (_, i) => level(10 - i / 100, i)),
      Array.from({ length: 30 }, (_, i) => level(10.01 + i / 100, i)),
    ] as const,
  );
  // The first book drawn, so that every press has a price.
  await w.waitFor(() => w.page.evaluate(() => (window as any).__VARNEL_UI__.store.depthData.value !== null), 'the first book');
  for (let i = 0; i < PRESSES; i++) {
    await w.page.keyboard.press('x');
    await new Promise((r) => setTimeout(r, i % 7));
  }
  await w.waitFor(async () => (await w.calls('place_order')).length === PRESSES, 'every order');
  const result = await w.page.evaluate(() => {
    const downs = (window as any).__downs as number[];
    const sent = ((window as any).__fake.calls as { cmd: string; t: number }[]).filter((c) => c.cmd === 'place_order').map((c) => c.t);
    clearInterval((window as any).__feed);
    return { downs, sent };
  });
  if (result.downs.length !== PRESSES || result.sent.length !== PRESSES) throw new Error('presses and orders differ');
  const lat = result.sent.map((t, i) => t - result.downs[i]).sort((a, b) => a - b);
  const pct = (p: number) => lat[Math.min(lat.length - 1, Math.floor((p / 100) * lat.length))];
  console.log(`hotkey_to_command: p50 ${pct(50).toFixed(3)} ms, p95 ${pct(95).toFixed(3)} ms, max ${lat[lat.length - 1].toFixed(3)} ms over ${PRESSES} presses`);
  console.log(`metric hotkey_to_command_ms ${pct(50).toFixed(3)}`);
  await w.close();
} finally {
  await h.close();
}
