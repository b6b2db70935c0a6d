// The orders seen this session, newest first, with cancel on working orders and the realised profit
// or loss of filled closing orders.
import { Component } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import * as cmd from '../commands';
import { errorText } from '../commands';
import { fmtPrice, fmtQty, fmtSignedOrDash } from '../format';
import { orderRows, timeOfDay, timeText, type OrderRow } from '../orders';
import { store } from '../store';

// The nine resizable columns. Until the user drags one, a column gives up width in proportion when
// the panel is narrower than they add up to (never below MIN_WIDTH); a dragged column keeps its
// width. The tenth column (Cancel) is as wide as its button.
export const INITIAL_WIDTHS = [64, 40, 50, 52, 60, 60, 64, 72, 80];
export const MIN_WIDTH = 30;
const HEADERS = ['Symbol', 'Side', 'Type', 'Qty', 'Limit', 'Fill', 'P&L', 'Status', 'Time', ''];

export const ROW_HEIGHT = 20;
export const TWO_LINE_HEIGHT = 32;
// Rows drawn beyond each edge of the view. Kept small: the stripes come from the rows' places, so an
// order that moves to the top restyles every drawn row with all its cells, and at 400 px the rows
// out of sight were a third of that work at each update.
const OVERSCAN_PX = 160;

const hasReason = (r: OrderRow) =>
  r.order.status === 'REJECTED' && typeof r.order.rejectReason === 'string' && r.order.rejectReason !== '';

interface RowProps {
  row: OrderRow;
  onCancel: (chainId: string) => void;
}

class Row extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps) {
    return next.row.order !== this.props.row.order || next.row.pnl !== this.props.row.pnl;
  }
  render({ row, onCancel }: RowProps) {
    const o = row.order;
    const side = typeof o.side === 'string' ? o.side : null;
    const status = typeof o.status === 'string' ? o.status : null;
    const reason = status === 'REJECTED' && typeof o.rejectReason === 'string' && o.rejectReason ? o.rejectReason : null;
    const chain = o.orderChainId !== undefined && o.orderChainId !== null && o.orderChainId !== '' ? String(o.orderChainId) : null;
    return (
      <tr class={[row.final && 'final', reason && 'two-line'].filter(Boolean).join(' ') || undefined}>
        <td class="sym">{typeof o.instrument === 'string' ? o.instrument : '--'}</td>
        <td class={side === 'BUY' ? 'buy' : side === 'SELL' ? 'sell' : undefined}>{side ?? '--'}</td>
        <td>{typeof o.type === 'string' ? o.type : '--'}</td>
        <td class="num">{fmtQty(o.quantity)}</td>
        <td class="num">{fmtPrice(o.limitPrice)}</td>
        <td class="num">{fmtPrice(o.averagePrice)}</td>
        <td class={row.pnl === null ? 'num pnl' : row.pnl >= 0 ? 'num pnl positive' : 'num pnl negative'}>{fmtSignedOrDash(row.pnl)}</td>
        <td class="status" title={reason ?? undefined}>
          {status ?? '--'}
          {reason && <div class="reject-reason">{reason}</div>}
        </td>
        <td class="time">{timeOfDay(timeText(o))}</td>
        <td>
          {!row.final && chain && (
            <button class="cancel-btn" onClick={() => onCancel(chain)}>
              Cancel
            </button>
          )}
        </td>
      </tr>
    );
  }
}

export interface OrdersPanelProps {
  resizable?: boolean;
  onError?: (text: string) => void;
}

export function OrdersPanel({ resizable = false, onError }: OrdersPanelProps) {
  const map = store.sessionOrders.value;
  const connected = store.brokerConnected.value;
  const state = store.tradingState.value;
  // Rebuilt only when the session's orders changed.
  const rows = useMemo(() => orderRows(map.values()), [map]);
  // Only the rows in and near the visible part of the list are drawn; rows have fixed heights, so
  // the others are stood in for by two spacers.
  const offsets = useMemo(() => {
    const o = new Array<number>(rows.length + 1);
    o[0] = 0;
    for (let i = 0; i < rows.length; i++) o[i + 1] = o[i] + (hasReason(rows[i]) ? TWO_LINE_HEIGHT : ROW_HEIGHT);
    return o;
  }, [rows]);
  const wrap = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  useEffect(() => {
    const el = wrap.current;
    if (!el) return;
    const update = () => setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    update();
    el.addEventListener('scroll', update, { passive: true });
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(update) : null;
    ro?.observe(el);
    return () => {
      el.removeEventListener('scroll', update);
      ro?.disconnect();
    };
  }, [connected && !!state]);
  const lo = Math.max(0, view.top - OVERSCAN_PX);
  const hi = view.top + view.height + OVERSCAN_PX;
  let first = 0;
  while (first < rows.length && offsets[first + 1] < lo) first++;
  // Stripes come from the rows' places among the table's rows (nth-child), so a row that moves down
  // with a new order above it is restyled by the engine, not drawn again. With the top spacer before
  // them, the drawn rows keep the stripes of their places in the whole list when the first drawn row
  // has an odd place: one more row is drawn when it would be even.
  if (first > 0 && first % 2 === 0) first--;
  let last = first;
  while (last < rows.length && offsets[last] < hi) last++;
  // Widths the user set by dragging; null for a column still at its initial width.
  const [widths, setWidths] = useState<(number | null)[]>(() => INITIAL_WIDTHS.map(() => null));
  const headRow = useRef<HTMLTableRowElement>(null);
  const stopDrag = useRef<(() => void) | null>(null);
  useEffect(() => () => stopDrag.current?.(), []);
  const onErrorRef = useRef(onError);
  onErrorRef.current = onError;
  const cancel = useRef((chainId: string) => {
    cmd.cancelOrder(chainId).catch((e) => {
      console.error('cancel_order failed:', errorText(e));
      onErrorRef.current?.(`Cancel failed: ${errorText(e)}`);
    });
  }).current;

  const startDrag = (col: number, e: MouseEvent) => {
    e.preventDefault();
    stopDrag.current?.();
    const x0 = e.clientX;
    // From the width shown, which a narrow panel may have taken below the initial one.
    const w0 = headRow.current?.children[col]?.getBoundingClientRect().width ?? widths[col] ?? INITIAL_WIDTHS[col];
    const move = (m: MouseEvent) => {
      const w = Math.max(MIN_WIDTH, w0 + m.clientX - x0);
      setWidths((ws) => (ws[col] === w ? ws : ws.map((v, i) => (i === col ? w : v))));
    };
    const end = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', end);
      stopDrag.current = null;
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', end);
    stopDrag.current = end;
  };

  return (
    <div class="orders-panel">
      <div class="panel-header">
        Orders <span class="count">{rows.length}</span>
      </div>
      {connected && state ? (
        <div class="table-wrap" ref={wrap}>
          <table
            class={resizable ? 'resizable' : undefined}
            style={
              resizable
                ? Object.fromEntries(
                    widths.flatMap((w, i) => [
                      [`--w${i}`, `${w ?? INITIAL_WIDTHS[i]}px`],
                      [`--s${i}`, w === null ? '1' : '0'],
                    ]),
                  )
                : undefined
            }
          >
            <thead>
              <tr ref={headRow}>
                {HEADERS.map((h, i) => (
                  <th key={i} class={i >= 3 && i <= 6 ? 'num' : undefined}>
                    {h}
                    {resizable && i < 9 && <span class="resize-handle" onMouseDown={(e) => startDrag(i, e)} />}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.length === 0 ? (
                <tr>
                  <td class="empty" colSpan={10}>
                    No orders
                  </td>
                </tr>
              ) : (
                <>
                  {first > 0 && <tr class="spacer" style={{ height: `${offsets[first]}px` }} />}
                  {rows.slice(first, last).map((r) => (
                    <Row key={r.key} row={r} onCancel={cancel} />
                  ))}
                  {last < rows.length && <tr class="spacer" style={{ height: `${offsets[rows.length] - offsets[last]}px` }} />}
                </>
              )}
            </tbody>
          </table>
        </div>
      ) : (
        <div class="empty-state">Connect to view orders</div>
      )}
    </div>
  );
}
