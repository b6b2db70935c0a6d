// The page-side workloads of the views benchmarks, run in Chromium against the built bundle
// (bench/ui/views_bench.ts) and in the program's own web view (bench/webkit_views_bench.cpp). Plain
// script text: each runner evaluates this file in the page with `emit(event, payload)` bound to its
// way of delivering an event (the fake bridge, or the shell's own entry with the payload as JSON).
//
// ladderFrames(n, emit): a depth payload of 30 levels a side, 3 venues each, every 100 ms with a
//   512-trade batch; for each frame that draws a payload, the milliseconds from its frame callback
//   through the DOM update and layout.
// ordersUpdates(n, emit): a "state-update" of 500 orders with one changed, until the orders and
//   positions views are drawn and laid out.

async function ladderFrames(n, emit) {
  const store = window.__VARNEL_UI__.store;
  const venues = ['Q', 'N', 'P'];
  const side = (base, dir, k) =>
    Array.from({ length: 30 }, (_, i) => {
      const ex = venues.map((v, j) => [v, 100 * (1 + ((i + j + k) % 7))]);
      return { price: Math.round((base + dir * i * 0.01) * 100) / 100, total_size: ex.reduce((a, e) => a + e[1], 0), exchanges: ex };
    });
  const trades = Array.from({ length: 512 }, (_, i) => ({ time: '09:30:00.000', price: 10 + (i % 5) / 100, size: 100 + i, exchange: 'Q' }));
  const times = [];
  const original = store._flushDepth;
  store._flushDepth = function () {
    const t0 = performance.now();
    original.call(store);
    queueMicrotask(() => queueMicrotask(() => queueMicrotask(() => {
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
    })));
  };
  let k = 0;
  try {
    await new Promise((done) => {
      const id = setInterval(() => {
        k += 1;
        const mid = 10 + (k % 3) / 100;
        emit('depth-update', {
          bids: side(mid, -1, k), asks: side(mid + 0.01, 1, k), spread: 0.01, best_bid: mid, best_ask: mid + 0.01,
          update_count: k, pressure: 1.1, pressure_z: 0.3, cum100: 0.3, cum20: 0.2, cum5: 0.1, upticks: 2, downticks: 1,
          total_volume: 1e6, vwap: 10,
        });
        emit('trades-batch', trades);
        if (times.length >= n) {
          clearInterval(id);
          done();
        }
      }, 100);
    });
  } finally {
    store._flushDepth = original;
  }
  return { times: times.slice(0, n), rows: document.querySelectorAll('.book tbody tr').length };
}

async function ordersUpdates(n, emit) {
  const orders = Array.from({ length: 500 }, (_, i) => ({
    orderChainId: `c${i}`, orderId: `o${i}`, instrument: `S${i % 40}`, side: i % 2 ? 'SELL' : 'BUY', type: 'LIMIT',
    status: i % 3 ? 'FILLED' : 'WORKING', quantity: 100, limitPrice: 10 + i / 100, averagePrice: 10 + i / 100,
    filledQuantity: i % 3 ? 100 : 0,
    transactionTime: `2026-03-02T10:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}.000Z`,
    legs: [{ positionEffect: i % 4 ? 'OPENING' : 'CLOSING' }],
  }));
  const positions = Array.from({ length: 20 }, (_, i) => ({ symbol: `S${i}`, quantity: 100 * (i % 2 ? 1 : -1), costBasis: 10, cost: 1000 }));
  const times = [];
  const settle = () => new Promise((r) => queueMicrotask(() => queueMicrotask(() => queueMicrotask(() => r()))));
  for (let k = 0; k < n; k++) {
    const i = (k * 37) % 500;
    orders[i] = { ...orders[i], status: k % 2 ? 'FILLED' : 'WORKING', transactionTime: `2026-03-02T11:00:00.${String(k).padStart(3, '0')}Z` };
    const t0 = performance.now();
    emit('state-update', { state: { orders, positions, accounts: [], instruments: [], prices: {}, metrics: null, connected: true, status: '' } });
    await settle();
    void document.body.offsetHeight;
    times.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 5));
  }
  return { times, counted: document.querySelector('.orders-panel .count')?.textContent ?? '' };
}
