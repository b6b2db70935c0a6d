// The account's open positions, each with a button that closes it whole.
import { useState } from 'preact/hooks';
import * as cmd from '../commands';
import { errorText } from '../commands';
import { fmtPrice, fmtQty } from '../format';
import { store } from '../store';
import type { Position } from '../types';

export interface PositionsPanelProps {
  getClosePrice?: (symbol: string, side: 'BUY' | 'SELL') => number | null;
  // Where a failed close is shown (the main window's status bar, the panel's own line).
  onError?: (text: string) => void;
}

const qtyClass = (q: unknown) =>
  typeof q === 'number' && q > 0 ? 'num positive' : typeof q === 'number' && q < 0 ? 'num negative' : 'num';

export function PositionsPanel({ getClosePrice = () => null, onError }: PositionsPanelProps) {
  // Closes under way, by row: a second click would send a second full close and flip the position.
  const [closing, setClosing] = useState<ReadonlySet<string>>(new Set());
  const state = store.tradingState.value;
  const connected = store.brokerConnected.value;
  const positions: Position[] = Array.isArray(state?.positions) ? state!.positions!.filter((p) => p && typeof p === 'object') : [];

  const close = (p: Position, rowKey: string) => {
    if (closing.has(rowKey)) return;
    const symbol = typeof p.symbol === 'string' ? p.symbol : '';
    const side = typeof p.quantity === 'number' && p.quantity > 0 ? 'SELL' : 'BUY';
    setClosing((s) => new Set(s).add(rowKey));
    cmd
      .closeSymbolPosition(symbol, 1, getClosePrice(symbol, side))
      .catch((e) => {
        console.error('close_symbol_position failed:', errorText(e));
        onError?.(`Close ${symbol} failed: ${errorText(e)}`);
      })
      .finally(() =>
        setClosing((s) => {
          const n = new Set(s);
          n.delete(rowKey);
          return n;
        }),
      );
  };

  return (
    <div class="positions-panel">
      <div class="panel-header">Positions</div>
      {connected && state ? (
        <div class="table-wrap">
          <table>
            <thead>
              <tr>
                <th>Symbol</th>
                <th class="num">Qty</th>
                <th class="num">Avg</th>
                <th class="num">Cost</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {positions.length === 0 ? (
                <tr>
                  <td class="empty" colSpan={5}>
                    No positions
                  </td>
                </tr>
              ) : (
                positions.map((p, i) => {
                  const rowKey = (typeof p.uid === 'string' && p.uid) || `${p.symbol ?? ''}#${i}`;
                  return (
                    <tr key={rowKey}>
                      <td class="sym">{typeof p.symbol === 'string' ? p.symbol : '--'}</td>
                      <td class={qtyClass(p.quantity)}>{fmtQty(p.quantity)}</td>
                      <td class="num">{fmtPrice(p.costBasis)}</td>
                      <td class="num">{fmtPrice(p.cost)}</td>
                      <td>
                        <button class="close-btn" disabled={closing.has(rowKey)} onClick={() => close(p, rowKey)}>
                          X
                        </button>
                      </td>
                    </tr>
                  );
                })
              )}
            </tbody>
          </table>
        </div>
      ) : (
        <div class="empty-state">Connect to view positions</div>
      )}
    </div>
  );
}
