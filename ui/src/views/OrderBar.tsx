// The one-line ticket for sending an order by hand for the current symbol.
import { useRef, useState } from 'preact/hooks';
import * as cmd from '../commands';
import { errorText, type OrderType, type Side, type Tif } from '../commands';
import { store } from '../store';

const TYPES: [OrderType, string][] = [
  ['LIMIT', 'LMT'],
  ['MARKET', 'MKT'],
  ['STOP_MARKET', 'STP'],
  ['STOP_LIMIT', 'STP LMT'],
];

function readPrice(text: string): number | null {
  if (text.trim() === '') return null;
  const v = Number(text);
  return Number.isFinite(v) && v !== 0 ? v : null;
}

export function OrderBar({ compact = false }: { compact?: boolean }) {
  const [side, setSide] = useState<Side>('BUY');
  const [type, setType] = useState<OrderType>('LIMIT');
  const [qty, setQty] = useState('1');
  const [price, setPrice] = useState('');
  const [stop, setStop] = useState('');
  const [tif, setTif] = useState<Tif>('DAY');
  const [status, setStatus] = useState('');
  const [sending, setSending] = useState(false);
  const statusRef = useRef('');
  statusRef.current = status;
  if (compact || !store.brokerConnected.value) return null;
  const symbol = store.l2Symbol.value?.toUpperCase() ?? null;
  const showStop = type === 'STOP_MARKET' || type === 'STOP_LIMIT';
  const showPrice = type === 'LIMIT' || type === 'STOP_LIMIT';

  const send = async () => {
    // One click, one order: the button stays disabled until the core has answered.
    if (!symbol || sending) return;
    setSending(true);
    setStatus('Sending...');
    const quantity = qty.trim() === '' ? null : Number(qty);
    try {
      await cmd.placeOrder({
        symbol,
        side,
        orderType: type,
        quantity: quantity as number,
        price: showPrice ? readPrice(price) : null,
        stopPrice: showStop ? readPrice(stop) : null,
        tif,
      });
      setStatus('Sent');
      setTimeout(() => {
        if (statusRef.current === 'Sent') setStatus('');
      }, 2000);
    } catch (e) {
      setStatus('Error: ' + errorText(e));
    } finally {
      setSending(false);
    }
  };

  return (
    <div class="order-bar">
      <span class="sym">{symbol ?? '\u2014'}</span>
      <div class="side-btns">
        <button class={`buy${side === 'BUY' ? ' active' : ''}`} onClick={() => setSide('BUY')}>
          BUY
        </button>
        <button class={`sell${side === 'SELL' ? ' active' : ''}`} onClick={() => setSide('SELL')}>
          SELL
        </button>
      </div>
      <select class="type" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value as OrderType)}>
        {TYPES.map(([v, label]) => (
          <option key={v} value={v}>
            {label}
          </option>
        ))}
      </select>
      <input class="qty" type="number" placeholder="Qty" min={1} step={1} value={qty} onInput={(e) => setQty((e.target as HTMLInputElement).value)} />
      {showStop && (
        <input class="price stop" type="number" placeholder="Stop" step={0.01} value={stop} onInput={(e) => setStop((e.target as HTMLInputElement).value)} />
      )}
      {showPrice && (
        <input class="price limit" type="number" placeholder="Price" step={0.01} value={price} onInput={(e) => setPrice((e.target as HTMLInputElement).value)} />
      )}
      <select class="tif" value={tif} onChange={(e) => setTif((e.target as HTMLSelectElement).value as Tif)}>
        <option value="DAY">DAY</option>
        <option value="GTC">GTC</option>
        <option value="GTX">GTX</option>
      </select>
      <button class="send-btn" disabled={sending} onClick={send}>
        Send
      </button>
      {status && <span class="status">{status}</span>}
    </div>
  );
}
