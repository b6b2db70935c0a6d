// The line at the bottom of the main window: broker and market-data state, the last order error,
// market-data warnings, a hint and the build version.
import { useEffect } from 'preact/hooks';
import { getVersion } from '../commands';
import { store } from '../store';

// The data-level item keeps its text while the feed cannot reach its source, but not a colour that
// says all is well: it takes the error colour of the toolbar's dot.
function levelClass(level: string | null, troubled: boolean): string {
  if (level !== 'l2' && level !== 'l1') return '';
  if (troubled) return ' error';
  return level === 'l2' ? ' ok' : ' l1';
}

export function StatusBar({ compact = false }: { compact?: boolean }) {
  useEffect(() => {
    getVersion().then(
      (v) => {
        if (typeof v === 'string') store.version.value = v;
      },
      () => {},
    );
  }, []);
  const connected = store.brokerConnected.value;
  const level = store.dataLevel.value;
  const protocol = store.l2Protocol.value;
  const depth = store.depthData.value;
  const orderError = store.orderError.value;
  const warning = store.depthStatus.value;
  const version = store.version.value;
  const quic = protocol === 'quic' || protocol === 'quic-tunnel';
  return (
    <div class="status-bar">
      <span class={`indicator${connected ? ' ok' : ''}`}>{connected ? 'ON' : 'OFF'}</span>
      <span class={`indicator${levelClass(level, store.l2InTrouble.value)}`}>
        {level === 'l2' ? 'L2' : level === 'l1' ? 'L1' : 'L2: OFF'}
      </span>
      {!compact && quic && (
        <span class={`indicator${store.l2Connected.value ? ' ok' : ''}`}>
          {'QUIC: ' + (store.l2Connected.value ? 'ON' : 'OFF')}
        </span>
      )}
      {!compact && depth && <span class="updates">{`${depth.update_count ?? 0} updates`}</span>}
      {orderError && <span class="order-error">{orderError}</span>}
      {warning && <span class="warning">{warning}</span>}
      <span class="spacer" />
      {!compact && <span class="hotkey-hint">Esc: Config</span>}
      {version && <span class="version">{'v' + version}</span>}
    </div>
  );
}
