// Drawing costs of the views in Chromium with the real bundle, and the compressed size of the page
// (the program's own engine runs the same workloads in bench/webkit_views_bench.cpp):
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

  // The page-side workloads are shared with the program's own web view (bench/webkit_views_bench.cpp).
  const workload = fs.readFileSync(path.join(process.env.VARNEL_UI_ROOT!, '..', 'bench', 'ui', 'views_workload.js'), 'utf8');
  const run = <T>(call: string): Promise<T> =>
    w.page.evaluate(`(async () => { ${workload}\n return ${call}; })()`) as Promise<T>;
  const emit = '(e, p) => window.__fake.emit(e, p)';

  // Depth frames under the trade load.
  const ladder = await run<{ times: number[]; rows: number }>(`ladderFrames(${FRAMES}, ${emit})`);
  const frames = ladder.times;
  const rows = await w.count('.book tbody tr');
  if (rows < 60) throw new Error(`the ladder drew ${rows} rows`);
  const lf = p95(frames);
  console.log(`ladder frame: p50 ${[...frames].sort((a, b) => a - b)[frames.length >> 1].toFixed(3)} ms, p95 ${lf.toFixed(3)} ms over ${frames.length} frames, ${rows} rows`);

  // State updates of 500 orders, one changed each time.
  const orders = await run<{ times: number[]; counted: string }>(`ordersUpdates(${UPDATES}, ${emit})`);
  const updates = orders.times;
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
