// The prints of the current symbol, newest first, tinted by the side they traded on.
import { Component } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { exchangeName, fmtPrice, fmtSize } from '../format';
import { store } from '../store';
import type { TradeRow } from '../types';

const two = (n: number) => String(n).padStart(2, '0');
export const clockNow = (d = new Date()) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;

// Each print keeps its row element for as long as it is listed: new prints are inserted above and the
// oldest removed, so the rows already drawn are neither rewritten nor laid out again.
const rowIds = new WeakMap<TradeRow, number>();
let nextRowId = 0;
const rowId = (t: TradeRow) => {
  let id = rowIds.get(t);
  if (id === undefined) rowIds.set(t, (id = nextRowId++));
  return id;
};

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
  const [clock, setClock] = useState('');
  useEffect(() => {
    setClock(clockNow());
    const id = setInterval(() => setClock(clockNow()), 1000);
    return () => clearInterval(id);
  }, []);
  const trades = store.trades.value;
  if (!store.l2Connected.value) return null;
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
            {trades.map((t) => (
              <Trade key={rowId(t)} t={t} />
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
