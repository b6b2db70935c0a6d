// The prints of the current symbol, newest first, tinted by the side they traded on.
import { Component } from 'preact';
import { useEffect } from 'preact/hooks';
import { exchangeName, fmtPrice, fmtSize } from '../format';
import { MAX_TRADES, store } from '../store';
import type { TradeRow } from '../types';

const two = (n: number) => String(n).padStart(2, '0');
export const clockNow = (d = new Date()) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;

// Row elements follow the prints: a print keeps its row for as long as it is listed, so the rows
// already drawn are neither rewritten nor laid out again when prints arrive above them. Prints are
// numbered in arrival order as they are first drawn, and a row's key is its number modulo the list's
// length: the listed prints hold consecutive numbers, so their keys differ, and a new print takes the
// key (and so the element) of the oldest one it pushes out. A burst that replaces the whole list
// rewrites the rows in place instead of building new ones.
const numbers = new WeakMap<TradeRow, number>();
let nextNumber = 0;
function rowKeys(trades: readonly TradeRow[]): number[] {
  for (let i = trades.length - 1; i >= 0; i--) {
    if (!numbers.has(trades[i])) numbers.set(trades[i], nextNumber++);
  }
  return trades.map((t) => numbers.get(t)! % MAX_TRADES);
}

class Trade extends Component<{ t: TradeRow }> {
  shouldComponentUpdate(next: { t: TradeRow }) {
    return next.t !== this.props.t;
  }
  render({ t }: { t: TradeRow }) {
    return (
      <tr class={t.side}>
        <td class="time">{typeof t.time === 'string' ? t.time : ''}</td>
        <td class="price">{fmtPrice(t.price)}</td>
        <td class="size">{fmtSize(t.size)}</td>
        <td class="exch">{typeof t.exchange === 'string' ? exchangeName(t.exchange) : ''}</td>
      </tr>
    );
  }
}

export function TimeSales() {
  const clock = store.tapeClock.value;
  useEffect(() => store.startTapeClock(() => clockNow()), []);
  const trades = store.trades.value;
  if (!store.l2Connected.value) return null;
  const keys = rowKeys(trades);
  return (
    <div class="ts-panel">
      <div class="ts-header">
        <span class="title">Time &amp; Sales</span>
        <span class="clock">{clock}</span>
      </div>
      <div class="ts-list">
        <table>
          <thead>
            <tr>
              <th>Time</th>
              <th>Price</th>
              <th>Size</th>
              <th>Exch</th>
            </tr>
          </thead>
          <tbody>
            {trades.map((t, i) => (
              <Trade key={keys[i]} t={t} />
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
