// The main window's and the panels' remaining views. Each draws its root element with its class so
// that the layouts and the style sheet hold; their contents come next.
import { store } from '../store';

export interface ToolbarProps {
  layoutMode: string;
  alwaysOnTop: boolean;
  onCycleLayout: () => void;
  onToggleAot: () => void;
}

export function Toolbar({ layoutMode }: ToolbarProps) {
  const status = store.brokerStatus.value;
  const cls = store.brokerConnected.value ? ' ok' : status.startsWith('Error') ? ' error' : '';
  return (
    <div class={`toolbar${layoutMode === 'compact' ? ' compact' : ''}`}>
      <span class={`status${cls}`}>{status}</span>
      <span class="spacer" />
    </div>
  );
}

export function MetricsBar(_: { compact?: boolean }) {
  return <div class="metrics-bar" />;
}

export function OrderTicket(_: { compact?: boolean }) {
  return <div class="order-bar" />;
}

export function DepthStats() {
  return store.showL2Stats.value ? <div class="stats" /> : null;
}

export function L2Panel() {
  return (
    <div class="l2-panel">
      <div class="empty">{store.l2Symbol.value ? store.l2Status.value : 'No symbol'}</div>
    </div>
  );
}

export function TimeSales() {
  return <div class="ts-panel" />;
}

export function PositionsView(_: { getClosePrice?: (symbol: string, side: 'BUY' | 'SELL') => number | null }) {
  return <div class="positions-panel" />;
}

export function OrdersView(_: { resizable?: boolean }) {
  return <div class="orders-panel" />;
}

export function SettingsDialog() {
  if (!store.configModalOpen.value) return null;
  return (
    <div class="settings-dialog overlay" onClick={(e) => e.target === e.currentTarget && (store.configModalOpen.value = false)}>
      <div class="modal">
        <h2>Settings</h2>
      </div>
    </div>
  );
}

export function DetachedView() {
  return <div class="detached-root" />;
}

export function LocatorView() {
  return <div class="locator-root" />;
}
