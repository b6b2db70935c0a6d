// The two panel windows: positions and orders on their own, and the short-locate desk.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../commands';
import { errorText } from '../commands';
import { roundPrice } from '../format';
import { clockText, countdown, sortRequests } from '../locates';
import { store } from '../store';
import type { ShortLocateRequest } from '../types';
import { OrdersPanel } from './OrdersPanel';
import { PositionsPanel } from './PositionsPanel';

const ERROR_MS = 8000;

// A message of its own for this window (it has no status bar), cleared after `ms` unless replaced.
function useTimedMessage(): [string, (text: string, ms?: number) => void] {
  const [text, setText] = useState('');
  const ref = useRef('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  const show = (t: string, ms?: number) => {
    ref.current = t;
    setText(t);
    if (ms !== undefined) {
      timer.current = setTimeout(() => {
        if (ref.current === t) {
          ref.current = '';
          setText('');
        }
      }, ms);
    }
  };
  return [text, show];
}

export function DetachedView() {
  const close = useRef({ orderType: 'limit', offset: 0 });
  const [error, showError] = useTimedMessage();
  useEffect(() => {
    (async () => {
      store.initListeners(false);
      try {
        const r = await cmd.getTradingState();
        if (r && typeof r === 'object') {
          store.brokerConnected.value = r.connected === true;
          store.brokerAccount.value = typeof r.account === 'string' ? r.account : null;
          if (r.state && typeof r.state === 'object') store.onStateUpdate({ state: r.state });
        }
      } catch {
        /* events will bring the state */
      }
      try {
        const list = await cmd.getSessionOrders();
        if (Array.isArray(list) && list.length > 0) store.mergeOrders(list);
      } catch {
        /* only today's earlier orders are missing */
      }
      try {
        const s = await cmd.getOrderSettings();
        if (s && typeof s.close_order_type === 'string') close.current.orderType = s.close_order_type;
        if (s && typeof s.close_price_offset === 'number') close.current.offset = s.close_price_offset;
      } catch {
        /* "limit" and 0 stay */
      }
    })();
  }, []);

  // This window knows only the depth of the symbol the core last announced; other symbols close at market.
  const getClosePrice = (symbol: string, side: 'BUY' | 'SELL'): number | null => {
    if (close.current.orderType !== 'limit') return null;
    const current = store.l2Symbol.peek();
    const d = store.depthData.peek();
    if (!current || current.toUpperCase() !== symbol.toUpperCase() || !d) return null;
    const ref = side === 'BUY' ? d.best_ask : d.best_bid;
    if (typeof ref !== 'number' || !Number.isFinite(ref)) return null;
    const up = symbol.toUpperCase();
    const inst = store.tradingState.peek()?.instruments?.find((i) => i && typeof i.symbol === 'string' && i.symbol.toUpperCase() === up);
    const offset = close.current.offset;
    return roundPrice(side === 'BUY' ? ref + offset : ref - offset, inst?.priceIncrement);
  };

  const onError = (text: string) => showError(text, ERROR_MS);
  return (
    <div class="detached-root">
      {error && <div class="panel-error">{error}</div>}
      <PositionsPanel getClosePrice={getClosePrice} onError={onError} />
      <OrdersPanel resizable onError={onError} />
    </div>
  );
}

const STATUS_CLASS: Record<string, string> = {
  QUOTED: 'status-quoted',
  ACCEPTED: 'status-accepted',
  PENDING: 'status-pending',
  DECLINED: 'status-failed',
  EXPIRED: 'status-failed',
  FAILED: 'status-failed',
};

export function LocatorView() {
  const [symbol, setSymbol] = useState('');
  const [qty, setQty] = useState<string>('100');
  const [dest, setDest] = useState('');
  const [running, setRunning] = useState(false);
  const [message, showMessage] = useTimedMessage();
  const [now, setNow] = useState(() => Date.now());
  // Accept or decline under way, by request id: one click, one call.
  const [acting, setActing] = useState<ReadonlySet<string>>(new Set());

  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 1000);
    store.initLocatorListeners();
    store.fetchShortLocateState();
    return () => clearInterval(id);
  }, []);

  // The choice follows the list: kept while the list holds it, else the first of the list, or none.
  const destinations = store.shortLocateDestinations.value;
  useEffect(() => {
    if (!destinations.includes(dest)) setDest(destinations[0] ?? '');
  }, [destinations, dest]);

  const quantity = qty.trim() === '' ? null : Number(qty);
  const request = async () => {
    const sym = symbol.trim().toUpperCase();
    if (!sym || quantity === null || !(quantity > 0) || !dest || running) return;
    setRunning(true);
    showMessage('');
    try {
      await cmd.requestShortLocate(sym, quantity, dest);
      showMessage('Requested ' + sym, 3000);
    } catch (e) {
      const text = errorText(e);
      showMessage(text.startsWith('REJECTED:') ? text : 'Error: ' + text);
      console.error('Locate request failed:', text);
    } finally {
      setRunning(false);
    }
  };

  const act = (r: ShortLocateRequest, accept: boolean) => {
    if (acting.has(r.id)) return;
    setActing((s) => new Set(s).add(r.id));
    (accept ? cmd.acceptShortLocate(r.id) : cmd.declineShortLocate(r.id))
      .catch((e) => showMessage('Error: ' + errorText(e)))
      .finally(() =>
        setActing((s) => {
          const n = new Set(s);
          n.delete(r.id);
          return n;
        }),
      );
  };

  const requests = sortRequests(store.shortLocateRequests.value.filter((r) => r && typeof r === 'object'));
  return (
    <div class="locator-root">
      <div class="sym-row">
        <input
          class="input-sym"
          type="text"
          placeholder="SYMBOL"
          value={symbol}
          spellcheck={false}
          onInput={(e) => setSymbol((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === 'Enter' && void request()}
        />
      </div>
      <div class="form-row">
        <input class="input-qty" type="number" min={1} step={100} placeholder="Qty" value={qty} onInput={(e) => setQty((e.target as HTMLInputElement).value)} />
        <select class="input-dest" value={dest} onChange={(e) => setDest((e.target as HTMLSelectElement).value)}>
          {destinations.length === 0 ? (
            <option value="">No destinations</option>
          ) : (
            destinations.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))
          )}
        </select>
        <button class="btn-request" disabled={running || !symbol.trim() || !dest} onClick={() => void request()}>
          {running ? '...' : 'Request'}
        </button>
      </div>
      {message && <div class={`locate-status${/^(Error|REJECTED)/.test(message) ? ' error' : ''}`}>{message}</div>}
      {requests.length === 0 ? (
        <div class="empty">No locate requests</div>
      ) : (
        <>
          <div class="table-header">
            <span class="col-time">TIME</span>
            <span class="col-sym">SYM</span>
            <span class="col-qty">QTY</span>
            <span class="col-status">STATUS</span>
            <span class="col-rate">RATE</span>
            <span class="col-actions">ACT</span>
          </div>
          <div class="table-body">
            {requests.map((r) => {
              const quote = r.quote && typeof r.quote === 'object' ? r.quote : null;
              const cd = quote ? countdown(quote.expiresAt, now) : null;
              const quoted = r.status === 'QUOTED';
              const canAct = quoted && !(cd && cd.expired);
              return (
                <div key={r.id}>
                  <div class="table-row">
                    <span class="col-time">{clockText(r.createdAt)}</span>
                    <span class="col-sym">{typeof r.symbol === 'string' ? r.symbol : '--'}</span>
                    <span class="col-qty">{typeof r.requestedQuantity === 'number' ? String(r.requestedQuantity) : '--'}</span>
                    <span class={`col-status ${STATUS_CLASS[r.status ?? ''] ?? ''}`}>{typeof r.status === 'string' ? r.status : '--'}</span>
                    <span class="col-rate">{quote && typeof quote.ratePerShare === 'number' ? quote.ratePerShare.toFixed(4) : '-'}</span>
                    <span class="col-actions">
                      {canAct ? (
                        <>
                          <button class="btn-act btn-accept" disabled={acting.has(r.id)} onClick={() => act(r, true)}>
                            Accept
                          </button>{' '}
                          <button class="btn-act btn-decline" disabled={acting.has(r.id)} onClick={() => act(r, false)}>
                            Decline
                          </button>
                        </>
                      ) : (
                        '-'
                      )}
                    </span>
                  </div>
                  {quoted && quote && cd && (
                    <div class="quote-detail">
                      {`Avail: ${quote.availableQuantity ?? '--'} | Cost: $${typeof quote.totalCost === 'number' ? quote.totalCost.toFixed(2) : '--'} | `}
                      <span class={`countdown${cd.urgent ? ' urgent' : ''}`}>{cd.text}</span>
                    </div>
                  )}
                </div>
              );
            })}
          </div>
        </>
      )}
    </div>
  );
}
