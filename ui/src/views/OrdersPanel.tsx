// The orders seen this session, newest first, with cancel on working orders and the realised profit
// or loss of filled closing orders.
import { Component } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import * as cmd from '../commands';
import { errorText } from '../commands';
import { fmtPrice, fmtQty, fmtSignedOrDash } from '../format';
import { orderRows, timeOfDay, timeText, type OrderRow } from '../orders';
import { store } from '../store';

export const INITIAL_WIDTHS = [64, 40, 50, 52, 60, 60, 64, 72, 80, 48];
export const MIN_WIDTH = 30;
const HEADERS = ['Symbol', 'Side', 'Type', 'Qty', 'Limit', 'Fill', 'P&L', 'Status', 'Time', ''];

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
      <tr class={row.final ? 'final' : undefined}>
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
  const [widths, setWidths] = useState(INITIAL_WIDTHS);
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
    const w0 = widths[col];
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
        <div class="table-wrap">
          <table class={resizable ? 'resizable' : undefined}>
            {resizable && (
              <colgroup>
                {widths.map((w, i) => (
                  <col key={i} style={{ width: `${w}px` }} />
                ))}
              </colgroup>
            )}
            <thead>
              <tr>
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
                rows.map((r) => <Row key={r.key} row={r} onCancel={cancel} />)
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
