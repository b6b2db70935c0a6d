// The Level-2 ladder of the current symbol and the depth statistics above it.
import { Component } from 'preact';
import { useEffect } from 'preact/hooks';
import { exchangeName, fmtPrice, fmtSigned, fmtSize } from '../format';
import { store } from '../store';
import type { AggregatedLevel, DepthUpdatePayload } from '../types';

export interface LadderRow {
  bidSize: string;
  bidExch: string;
  bidPrice: string;
  askPrice: string;
  askExch: string;
  askSize: string;
  colorIdx: number;
}

const list = <T,>(x: unknown): T[] => (Array.isArray(x) ? (x as T[]) : []);
const pairs = (level: AggregatedLevel | undefined): [string, number][] =>
  list<unknown>(level?.exchanges).filter((p): p is [string, number] => Array.isArray(p) && p.length >= 2) as [string, number][];
const price = (level: AggregatedLevel | undefined) => (level && typeof level === 'object' ? fmtPrice(level.price) : '');
const size = (level: AggregatedLevel | undefined) => (level && typeof level === 'object' ? fmtSize(level.total_size) : '');
const exch = (code: unknown) => (typeof code === 'string' ? (code === '' ? 'L1' : exchangeName(code)) : '');

export function ladderRows(d: DepthUpdatePayload | null, breakdown: boolean): LadderRow[] {
  if (!d) return [];
  const bids = list<AggregatedLevel>(d.bids);
  const asks = list<AggregatedLevel>(d.asks);
  const n = Math.max(bids.length, asks.length);
  const rows: LadderRow[] = [];
  for (let i = 0; i < n; i++) {
    const b = bids[i];
    const a = asks[i];
    const colorIdx = i % 6;
    if (!breakdown) {
      rows.push({ bidSize: size(b), bidExch: '', bidPrice: price(b), askPrice: price(a), askExch: '', askSize: size(a), colorIdx });
      continue;
    }
    const bp = pairs(b);
    const ap = pairs(a);
    const k = Math.max(1, bp.length, ap.length);
    for (let j = 0; j < k; j++) {
      rows.push({
        bidSize: bp[j] ? fmtSize(bp[j][1]) : '',
        bidExch: bp[j] ? exch(bp[j][0]) : '',
        bidPrice: j === 0 ? price(b) : '',
        askPrice: j === 0 ? price(a) : '',
        askExch: ap[j] ? exch(ap[j][0]) : '',
        askSize: ap[j] ? fmtSize(ap[j][1]) : '',
        colorIdx,
      });
    }
  }
  return rows;
}

// Rows keep their elements between payloads; a row whose texts are unchanged is not redrawn.
interface RowProps {
  r: LadderRow;
  breakdown: boolean;
  colors: boolean;
}
class Row extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps) {
    return next.breakdown !== this.props.breakdown || next.colors !== this.props.colors || !sameRow(next.r, this.props.r);
  }
  render({ r, breakdown, colors }: RowProps) {
    return (
      <tr class={colors ? `pc-${r.colorIdx}` : undefined}>
        <td class="size bid-size">{r.bidSize}</td>
        {breakdown && <td class="exch bid-exch">{r.bidExch}</td>}
        <td class="price bid-price">{r.bidPrice}</td>
        <td class="price ask-price">{r.askPrice}</td>
        {breakdown && <td class="exch ask-exch">{r.askExch}</td>}
        <td class="size ask-size">{r.askSize}</td>
      </tr>
    );
  }
}

function sameRow(a: LadderRow, b: LadderRow) {
  return (
    a.bidSize === b.bidSize && a.bidExch === b.bidExch && a.bidPrice === b.bidPrice && a.askPrice === b.askPrice &&
    a.askExch === b.askExch && a.askSize === b.askSize && a.colorIdx === b.colorIdx
  );
}

export function L2Panel() {
  const depth = store.l2Depth.value;
  useEffect(() => store.loadL2Depth(), []);
  const isBroker = (store.l2Protocol.value ?? '').toUpperCase() === 'BROKER';
  const breakdown = store.showExchanges.value;
  const colors = store.showPriceColors.value;
  const d = store.depthData.value;
  const connected = store.l2Connected.value;
  const chooseDepth = (e: Event) => store.chooseL2Depth(parseInt((e.target as HTMLSelectElement).value, 10));
  let body;
  // What keeps the ladder empty: the feed's trouble when it has one.
  const trouble = store.l2Error.value;
  if (!connected) body = <div class="empty">{trouble ?? 'Enter a symbol to view L2'}</div>;
  else if (!d) body = <div class="empty">{trouble ?? 'Waiting for data...'}</div>;
  else {
    const rows = ladderRows(d, breakdown);
    const luld = store.luldData.value;
    const hasTob = typeof d.best_bid === 'number' || typeof d.best_ask === 'number';
    body = (
      <>
        {luld && (
          <div class="luld">
            <span class="luld-up">{'LU ' + fmtPrice(luld.limitUp)}</span>
            <span class="luld-down">{'LD ' + fmtPrice(luld.limitDown)}</span>
          </div>
        )}
        {hasTob && (
          <div class="tob">
            <span class="tob-side" />
            {breakdown && <span class="tob-exch" />}
            <span class="tob-bid">{typeof d.best_bid === 'number' ? fmtPrice(d.best_bid) : ''}</span>
            <span class="tob-ask">{typeof d.best_ask === 'number' ? fmtPrice(d.best_ask) : ''}</span>
            {breakdown && <span class="tob-exch" />}
            <span class="tob-side" />
          </div>
        )}
        <div class="book">
          <table>
            <thead>
              <tr>
                <th class="size">Bid Sz</th>
                {breakdown && <th class="exch">Exch</th>}
                <th class="price bid">Bid</th>
                <th class="price ask">Ask</th>
                {breakdown && <th class="exch">Exch</th>}
                <th class="size">Ask Sz</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <Row key={i} r={r} breakdown={breakdown} colors={colors} />
              ))}
            </tbody>
          </table>
        </div>
      </>
    );
  }
  return (
    <div class="l2-panel">
      <div class="l2-header">
        <span class="title">{isBroker ? 'Broker L2' : 'L2 Depth'}</span>
        {!isBroker && (
          <span class="l2-toggles">
            <select class="depth-select" title="Book depth" value={String(depth)} onChange={chooseDepth}>
              {[10, 15, 20, 30].map((n) => (
                <option key={n} value={String(n)}>
                  {n}
                </option>
              ))}
            </select>
            <label class="toggle" title="Show exchange breakdown">
              <input type="checkbox" checked={breakdown} onChange={() => store.toggleExchanges()} />
              Exch
            </label>
            <label class="toggle" title="Color-code price levels">
              <input type="checkbox" checked={colors} onChange={() => store.togglePriceColors()} />
              Colors
            </label>
            {d && typeof d.spread === 'number' && <span class="spread">{'Sprd ' + d.spread.toFixed(4)}</span>}
          </span>
        )}
      </div>
      {body}
    </div>
  );
}

const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
const sign = (x: number, mid = 0) => (x > mid ? 'value positive' : x < mid ? 'value negative' : 'value');

export function L2Stats() {
  const d = store.depthData.value;
  if (!store.showL2Stats.value || !store.l2Connected.value || !d) return null;
  const pressure = n(d.pressure);
  const z = typeof d.pressure_z === 'number' ? d.pressure_z : null;
  const vwap = n(d.vwap);
  return (
    <div class="stats">
      <div class="stats-row">
        <span class="stat">
          <span class="label">Pressure</span>{' '}
          <span class={sign(pressure, 1)}>
            {pressure.toFixed(2) + ' '}
            {z !== null && <span class="z">{`(z=${z.toFixed(1)})`}</span>}
          </span>
        </span>
        <span class="stat">
          <span class="label">c100</span> <span class={sign(n(d.cum100))}>{fmtSigned(n(d.cum100))}</span>
        </span>
        <span class="stat">
          <span class="label">c5</span> <span class={sign(n(d.cum5))}>{fmtSigned(n(d.cum5))}</span>
        </span>
        <span class="stat">
          <span class="label">Tks</span>{' '}
          <span class="value">
            <span class="positive">{`${n(d.upticks)}\u2191`}</span> <span class="negative">{`${n(d.downticks)}\u2193`}</span>
          </span>
        </span>
      </div>
      <div class="stats-row center">
        <span class="stat">
          <span class="label">Volume</span> <span class="value">{fmtSize(n(d.total_volume))}</span>
        </span>
        <span class="stat">
          <span class="label">VWAP</span> <span class="value">{vwap > 0 ? vwap.toFixed(2) : '--'}</span>
        </span>
      </div>
    </div>
  );
}
