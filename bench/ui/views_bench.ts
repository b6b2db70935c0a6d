// Drawing costs of the views in Chromium with the real bundle, and the compressed size of the page:
// - each frame that draws a depth payload (30 levels a side, 3 venues each, breakdown on), from its
//   frame callback through the DOM update and layout, while trades arrive in 512-trade batches;
// - a "state-update" of 500 orders with one changed, until the orders and positions views are drawn;
// - the Brotli size of the page, script and style sheet as the program embeds them.
import fs from 'node:fs';
import path from 'node:path';
import { brotliCompressSync, constants as zlib } from 'node:zlib';
import { Harness } from '../../ui/tests/harness';

const FRAMES = 300;
const UPDATES = 200;
const p95 = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(0.95 * s.length))];
};

function assetsKb(): number {
  const dist = process.env.VARNEL_UI_DIST!;
  let total = 0;
  const walk = (d: string) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const f = path.join(d, e.name);
      if (e.isDirectory()) walk(f);
      else if (/\.(html|js|css)$/.test(e.name)) {
        const raw = fs.readFileSync(f);
        total += brotliCompressSync(raw, { params: { [zlib.BROTLI_PARAM_QUALITY]: zlib.BROTLI_MAX_QUALITY, [zlib.BROTLI_PARAM_SIZE_HINT]: raw.length } }).length;
      }
    }
  };
  walk(dist);
  return total / 1024;
}

const h = await Harness.start();
try {
  const w = await h.open(null, {
    storage: { 'varnel2-show-exchanges': 'true', 'varnel2-l2-stats': 'true' },
    answers: { get_ui_settings: { value: { splash_timeout_secs: 0, theme: '', auto_connect_broker: false } } },
  });
  await w.waitFor(async () => (await w.calls('get_order_settings')).length > 0, 'start-up');
  await w.page.keyboard.press('Shift');
  await w.waitFor(async () => (await w.count('.hotkey-splash')) === 0, 'the sheet to go');
  await w.page.keyboard.press('o');
  await w.emit('connection-status', { connected: true, account: 'A', status: 'dxTrade: Connected' });
  await w.emit('l2-connection-status', { connected: true, symbol: 'ABC', protocol: 'quic', level: 'l2' });

  // Depth frames under the trade load.
  const frames = await w.page.evaluate(async (n) => {
    const fake = (window as any).__fake;
    const store = (window as any).__VARNEL_UI__.store;
    const venues = ['Q', 'N', 'P'];
    const side = (base: number, dir: number, k: number) =>
      Array.from({ length: 30 }, (_, i) => {
        const ex = venues.map((v, j) => [v, 100 * (1 + ((i + j + k) % 7))]);
        return { price: Math.round((base + dir * i * 0.01) * 100) / 100, total_size: ex.reduce((a, e) => a + (e[1] as number), 0), exchanges: ex };
      });
    const trades = Array.from({ length: 512 }, (_, i) => ({ time: '09:30:00.000', price: 10 + (i % 5) / 100, size: 100 + i, exchange: 'Q' }));
    const times: number[] = [];
    const original = store._flushDepth.bind(store);
    store._flushDepth = () => {
      const t0 = performance.now();
      original();
      queueMicrotask(() => queueMicrotask(() => queueMicrotask(() => {
        void document.body.offsetHeight;
        times.push(performance.now() - t0);
      })));
    };
    let k = 0;
    await new Promise<void>((done) => {
      const id = setInterval(() => {
        k += 1;
        const mid = 10 + (k % 3) / 100;
        fake.emit('depth-update', {
          symbol: 'ABC', bids: side(mid, -1, k), asks: side(mid + 0.01, 1, k), spread: 0.01, best_bid: mid, best_ask: mid + 0.01,
          update_count: k, pressure: 1.1, pressure_z: 0.3, cum5: 0.1, cum20: 0.2, cum100: 0.3, upticks: 2, downticks: 1, total_volume: 1e6, vwap: 10,
        });
        fake.emit('trades-batch', trades);
        if (times.length >= n) {
          clearInterval(id);
          done();
        }
      }, 100);
    });
    store._flushDepth = original;
    return times.slice(0, n);
  }, FRAMES);
  const rows = await w.count('.book tbody tr');
  if (rows < 60) throw new Error(`the ladder drew ${rows} rows`);
  const lf = p95(frames);
  console.log(`ladder frame: p50 ${[...frames].sort((a, b) => a - b)[frames.length >> 1].toFixed(3)} ms, p95 ${lf.toFixed(3)} ms over ${frames.length} frames, ${rows} rows`);

  // State updates of 500 orders, one changed each time.
  const updates = await w.page.evaluate(async (n) => {
    const fake = (window as any).__fake;
    const orders = Array.from({ length: 500 }, (_, i) => ({
      orderChainId: `c${i}`, orderId: `o${i}`, instrument: `S${i % 40}`, side: i % 2 ? 'SELL' : 'BUY', type: 'LIMIT',
      status: i % 3 ? 'FILLED' : 'WORKING', quantity: 100, limitPrice: 10 + i / 100, averagePrice: 10 + i / 100,
      filledQuantity: i % 3 ? 100 : 0, transactionTime: `2026-03-02T10:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}.000Z`,
      legs: [{ positionEffect: i % 4 ? 'OPENING' : 'CLOSING' }],
    }));
    const positions = Array.from({ length: 20 }, (_, i) => ({ symbol: `S${i}`, quantity: 100 * (i % 2 ? 1 : -1), costBasis: 10, cost: 1000 }));
    const times: number[] = [];
    const settle = () => new Promise<void>((r) => queueMicrotask(() => queueMicrotask(() => queueMicrotask(() => r()))));
    for (let k = 0; k < n; k++) {
      const i = (k * 37) % 500;
      orders[i] = { ...orders[i], status: k % 2 ? 'FILLED' : 'WORKING', transactionTime: `2026-03-02T11:00:00.${String(k).padStart(3, '0')}Z` };
      const t0 = performance.now();
      fake.emit('state-update', { state: { orders, positions, accounts: [], instruments: [], prices: {}, metrics: null, connected: true, status: '' } });
      await settle();
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 5));
    }
    return times;
  }, UPDATES);
  const counted = await w.text('.orders-panel .count');
  if (counted !== '500') throw new Error(`the orders view counts ${counted} orders`);
  const ou = p95(updates);
  console.log(`orders update: p50 ${[...updates].sort((a, b) => a - b)[updates.length >> 1].toFixed(3)} ms, p95 ${ou.toFixed(3)} ms over ${updates.length} updates`);
  const kb = assetsKb();
  console.log(`metric ladder_frame_p95_ms ${lf.toFixed(3)}`);
  console.log(`metric orders_update_p95_ms ${ou.toFixed(3)}`);
  console.log(`metric ui_assets_br_kb ${kb.toFixed(1)}`);
  await h.check(w);
  await w.close();
} finally {
  await h.close();
}
