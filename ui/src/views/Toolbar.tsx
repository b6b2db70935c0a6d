// The main window's top row: broker connect and account, the symbol to follow with its feed and
// borrow status, and the always-on-top, layout and settings buttons; and the account metrics below.
import { useLayoutEffect, useRef } from 'preact/hooks';
import * as cmd from '../commands';
import { errorText } from '../commands';
import { fmtPrice, fmtSignedOrDash } from '../format';
import { setTimedText, store } from '../store';
import type { ConfigPayload } from '../types';

export interface ToolbarProps {
  layoutMode?: string;
  alwaysOnTop?: boolean;
  onCycleLayout?: () => void;
  onToggleAot?: () => void;
}

const brokerLabel = (type: string | null) =>
  type === 'dxtrade' ? 'dxTrade' : type === 'ibkr' ? 'IBKR' : type ? type : 'Broker';

function connectClick() {
  if (store.brokerConnected.peek()) {
    cmd.disconnectBroker().catch((e) => console.error('disconnect_broker failed:', errorText(e)));
    return;
  }
  void store.connect('manual', false);
}

function L2Indicator({ withProtocol }: { withProtocol: boolean }) {
  const symbol = store.l2Symbol.value;
  const status = store.l2Status.value;
  if (!symbol && status === 'Disconnected') return null;
  // A feed that cannot reach its source is drawn in the error colour, running or not; a new symbol
  // being connected shows as such meanwhile. The level label keeps its text but takes that colour too.
  const trouble = store.l2InTrouble.value;
  const dot =
    trouble && status !== 'Connecting...'
      ? 'dot error'
      : store.l2Connected.value
        ? 'dot ok'
        : status === 'Connecting...'
          ? 'dot connecting'
          : status.startsWith('Error')
            ? 'dot error'
            : 'dot';
  const protocol = store.l2Protocol.value;
  const level = store.dataLevel.value;
  return (
    <>
      <span class={dot} title={status}>
        {'\u25CF'}
      </span>
      {withProtocol && protocol && <span class="l2-proto">{protocol.toUpperCase()}</span>}
      {level && (
        <span class={`l2-level${level === 'l2' ? ' depth' : ''}${trouble ? ' error' : ''}`}>{level.toUpperCase()}</span>
      )}
    </>
  );
}

function BorrowBadge() {
  const b = store.borrowStatus.value;
  if (!b) return null;
  return <span class={`borrow-badge${b === 'ETB' ? ' etb' : b === 'HTB' ? ' htb' : ''}`}>{b}</span>;
}

// Set when a refused symbol should give the focus back to the field once it is enabled again.
let refocusSymbol = false;

async function submitSymbol(field: HTMLInputElement | null) {
  const symbol = store.symbolText.peek().trim().toUpperCase();
  if (!symbol || store.symbolPending.peek()) return;
  store.symbolPending.value = true;
  store.l2Status.value = 'Connecting...';
  store.cancelPendingFrames();
  store.companyInfo.value = null;
  store.depthData.value = null;
  store.luldData.value = null;
  store.borrowStatus.value = null;
  store.trades.value = [];
  try {
    await cmd.connectSymbol(symbol);
    store.symbolText.value = '';
    // The symbol is taken: the keys go back to the window, where they run their actions (keys typed
    // into the field run none).
    const focused = document.activeElement;
    if (focused instanceof HTMLElement && focused.classList.contains('symbol-input')) focused.blur();
    if (store.brokerConnected.peek()) {
      cmd.searchSymbol(symbol).then(
        (r) => {
          if (r && typeof r.borrow_status === 'string' && r.borrow_status) store.borrowStatus.value = r.borrow_status;
        },
        () => {},
      );
    }
  } catch (e) {
    store.l2Status.value = 'Error: ' + errorText(e);
    // The text stays for correcting; so does the focus, unless the user has moved it meanwhile.
    const focused = document.activeElement;
    refocusSymbol = focused === null || focused === document.body || focused === field || (focused instanceof HTMLElement && focused.classList.contains('symbol-input'));
  } finally {
    store.symbolPending.value = false;
  }
}

function SymbolField({ compact }: { compact: boolean }) {
  const input = useRef<HTMLInputElement>(null);
  const text = store.symbolText.value;
  const pending = store.symbolPending.value;
  const current = store.l2Symbol.value;
  useLayoutEffect(() => {
    if (!pending && refocusSymbol) {
      refocusSymbol = false;
      input.current?.focus();
    }
  }, [pending]);
  return (
    <input
      ref={input}
      type="text"
      class={`symbol-input${compact ? ' compact-sym' : ''}${current ? ' has-symbol' : ''}`}
      placeholder={current ?? (compact ? 'SYM' : 'Symbol...')}
      value={text}
      disabled={pending}
      spellcheck={false}
      onInput={(e) => (store.symbolText.value = (e.target as HTMLInputElement).value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') void submitSymbol(input.current);
      }}
    />
  );
}

function AccountSelect() {
  const accounts = store.tradingState.value?.accounts;
  const account = store.brokerAccount.value;
  if (!store.brokerConnected.value || !Array.isArray(accounts) || accounts.length <= 1) return null;
  const choose = (e: Event) => {
    const select = e.target as HTMLSelectElement;
    const id = select.value;
    cmd.switchAccount(id).then(
      () => store.fetchShortLocateState(),
      (err) => {
        // The core kept the account it had: the list shows that one again, with the reason.
        select.value = store.brokerAccount.peek() ?? '';
        setTimedText(store.orderError, 'Account switch failed: ' + errorText(err), 8000);
      },
    );
  };
  return (
    <select class="account-select" value={account ?? ''} onChange={choose}>
      {accounts.map((a, i) => {
        const id = a && typeof a.id === 'string' ? a.id : '';
        const code = a && typeof a.accountCode === 'string' && a.accountCode ? a.accountCode : id;
        return (
          <option key={id || i} value={id}>
            {code + (a && a.paperMoney === true ? ' (paper)' : '')}
          </option>
        );
      })}
    </select>
  );
}

// The broker's name on the connect button, from the configuration the main page asked for as its
// script started (early.ts).
export function showBrokerType(config: Promise<ConfigPayload>) {
  config.then(
    (c) => {
      store.brokerType.value = c && typeof c.broker_type === 'string' ? c.broker_type : null;
    },
    () => {},
  );
}

export function Toolbar({ layoutMode = 'standard', alwaysOnTop = false, onCycleLayout, onToggleAot }: ToolbarProps) {
  const connected = store.brokerConnected.value;
  const pending = store.connectPending.value;
  const status = store.brokerStatus.value;
  const isError = status.startsWith('Error');
  const compact = layoutMode === 'compact';
  const aot = (
    <button class={`tb-btn${alwaysOnTop ? ' active' : ''}`} title="Always on top" onClick={() => onToggleAot?.()}>
      {'\u22A4'}
    </button>
  );
  const settings = (
    <button class="config-btn" title="Settings (Esc)" onClick={() => (store.configModalOpen.value = true)}>
      {'\u2699'}
    </button>
  );
  if (compact) {
    return (
      <div class="toolbar compact">
        <button
          class={`compact-dot${connected ? ' connected' : ''}${isError ? ' error' : ''}`}
          title={status}
          disabled={pending}
          onClick={connectClick}
        >
          {'\u25CF'}
        </button>
        <SymbolField compact />
        <L2Indicator withProtocol={false} />
        <BorrowBadge />
        <span class="spacer" />
        {aot}
        <button class="tb-btn" title="Compact · m to cycle" onClick={() => onCycleLayout?.()}>
          {'\u258C'}
        </button>
        {settings}
      </div>
    );
  }
  const company = store.companyInfo.value;
  const longName = company && typeof company.long_name === 'string' ? company.long_name : company ? '' : null;
  return (
    <div class="toolbar">
      <button class={`connect-btn${connected ? ' connected' : ''}`} disabled={pending} onClick={connectClick}>
        {pending ? '...' : connected ? 'Disconnect' : 'Connect ' + brokerLabel(store.brokerType.value)}
      </button>
      <AccountSelect />
      <span class={`status${connected ? ' ok' : ''}${isError ? ' error' : ''}`}>{status}</span>
      <div class="symbol-group">
        <SymbolField compact={false} />
        <L2Indicator withProtocol />
        <BorrowBadge />
        {longName !== null && (
          <>
            <span class="company-sep">{'\u00B7'}</span>
            <span class="company-name" title={longName}>
              {longName}
            </span>
          </>
        )}
      </div>
      <span class="spacer" />
      {aot}
      <button
        class="tb-btn"
        title={layoutMode === 'wide' ? 'Wide · m to cycle' : 'Standard · m to cycle'}
        onClick={() => onCycleLayout?.()}
      >
        {layoutMode === 'wide' ? '\u229E' : '\u25AF'}
      </button>
      {settings}
    </div>
  );
}

function signClass(x: unknown): string {
  if (typeof x !== 'number' || !Number.isFinite(x)) return 'value';
  return x >= 0 ? 'value positive' : 'value negative';
}

export function MetricsBar({ compact = false }: { compact?: boolean }) {
  const m = store.tradingState.value?.metrics;
  if (compact || !store.brokerConnected.value || !m || typeof m !== 'object') return null;
  const bp = typeof m.stockBuyingPower === 'number' ? m.stockBuyingPower : m.availableFunds;
  return (
    <div class="metrics-bar">
      <div class="metric">
        <span class="label">Equity</span>
        <span class="value">{fmtPrice(m.equity)}</span>
      </div>
      <div class="metric">
        <span class="label">BP</span>
        <span class="value">{fmtPrice(bp)}</span>
      </div>
      <div class="metric">
        <span class="label">Open P&amp;L</span>
        <span class={signClass(m.openPl)}>{fmtSignedOrDash(m.openPl)}</span>
      </div>
      <div class="metric">
        <span class="label">Day RPL</span>
        <span class={signClass(m.dayClosedPl)}>{fmtSignedOrDash(m.dayClosedPl)}</span>
      </div>
    </div>
  );
}
