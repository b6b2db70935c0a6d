// The session's orders as the orders view lists them: newest first, with the profit or loss each
// filled closing order realised against the filled opening orders before it (first in, first out,
// per instrument).
import { orderKey } from './store';
import type { Order } from './types';

export const FINAL_STATUSES: ReadonlySet<string> = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);

export const isFinal = (o: Order) => typeof o.status === 'string' && FINAL_STATUSES.has(o.status);

export const timeText = (o: Order): string =>
  typeof o.transactionTime === 'string' ? o.transactionTime : typeof o.issueTime === 'string' ? o.issueTime : '';

const num = (x: unknown): number | null => (typeof x === 'number' && Number.isFinite(x) ? x : null);

function effect(o: Order): string | null {
  const legs = Array.isArray(o.legs) ? o.legs : [];
  const first = legs[0];
  return first && typeof first === 'object' && typeof first.positionEffect === 'string' ? first.positionEffect : null;
}

// Orders that take part in matching: an instrument, a fill price, a non-zero fill, a final status.
function filled(o: Order): { instrument: string; price: number; qty: number } | null {
  const price = num(o.averagePrice);
  const qty = Math.abs(num(o.filledQuantity) ?? 0);
  if (typeof o.instrument !== 'string' || o.instrument === '' || price === null || qty === 0 || !isFinal(o)) return null;
  return { instrument: o.instrument, price, qty };
}

const collator = new Intl.Collator();
export const byTimeAsc = (a: Order, b: Order) => collator.compare(timeText(a), timeText(b));

export function realisedPnl(orders: readonly Order[]): Map<string, number> {
  return pnlOfSorted([...orders].sort(byTimeAsc));
}

// `sorted`: oldest first.
function pnlOfSorted(sorted: readonly Order[]): Map<string, number> {
  const queues = new Map<string, { price: number; remaining: number }[]>();
  for (const o of sorted) {
    const f = effect(o) === 'OPENING' ? filled(o) : null;
    if (!f) continue;
    let q = queues.get(f.instrument);
    if (!q) queues.set(f.instrument, (q = []));
    q.push({ price: f.price, remaining: f.qty });
  }
  const out = new Map<string, number>();
  for (const o of sorted) {
    const f = effect(o) === 'CLOSING' ? filled(o) : null;
    if (!f) continue;
    const q = queues.get(f.instrument);
    if (!q || q.length === 0) continue;
    let open = f.qty;
    let pnl = 0;
    while (open > 0 && q.length > 0) {
      const t = q[0];
      const m = Math.min(open, t.remaining);
      pnl += o.side === 'BUY' ? (t.price - f.price) * m : (f.price - t.price) * m;
      t.remaining -= m;
      open -= m;
      if (t.remaining < 0.01) q.shift();
    }
    out.set(orderKey(o) ?? '', pnl);
  }
  return out;
}

export interface OrderRow {
  key: string;
  order: Order;
  pnl: number | null;
  final: boolean;
}

function stableNewestFirst(oldestFirst: Order[]): Order[] {
  const out: Order[] = [];
  let i = oldestFirst.length;
  while (i > 0) {
    // A run of equal time texts keeps its own order, as a stable descending sort would.
    let j = i - 1;
    while (j > 0 && byTimeAsc(oldestFirst[j - 1], oldestFirst[i - 1]) === 0) j--;
    for (let k = j; k < i; k++) out.push(oldestFirst[k]);
    i = j;
  }
  return out;
}

export function orderRows(orders: Iterable<Order>): OrderRow[] {
  const oldestFirst = [...orders].sort(byTimeAsc);
  const pnl = pnlOfSorted(oldestFirst);
  // Newest first; orders with equal time texts keep the order a descending sort gives them.
  return stableNewestFirst(oldestFirst)
    .map((o) => {
      const key = orderKey(o) ?? '';
      return { key, order: o, pnl: pnl.get(key) ?? null, final: isFinal(o) };
    });
}

// One formatter for the page's life, and each text formatted once: a Date's toLocaleTimeString()
// builds a new formatter at every call, which takes milliseconds in the window's engine, and a
// state update redraws every order row in view. These options are the ones toLocaleTimeString()
// defaults to, so the texts are the same.
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });
const timesOfDay = new Map<string, string>();
const MAX_TIMES_KEPT = 4096;

// A time text as the local time of day, or "--" when it is absent or not a date.
export function timeOfDay(text: string): string {
  if (!text) return '--';
  let shown = timesOfDay.get(text);
  if (shown === undefined) {
    const d = new Date(text);
    shown = Number.isNaN(d.getTime()) ? '--' : timeFormat.format(d);
    if (timesOfDay.size >= MAX_TIMES_KEPT) timesOfDay.clear();
    timesOfDay.set(text, shown);
  }
  return shown;
}
