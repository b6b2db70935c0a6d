// The settings dialog: broker, market data, orders, hotkeys and debug log, one Save per tab.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import * as cmd from '../commands';
import { errorText } from '../commands';
import { actionLabels, BUILTIN_BINDINGS, isAppAction, loadHotkeys, normalizeKey } from '../hotkeys';
import { getPref, PREF, setPref } from '../prefs';
import { readConfigAnswer, readHotkeysAnswer, readL2Answer, readOrderSettingsAnswer, type Read } from '../settings';
import { store } from '../store';
import type { ConfigPayload, HotkeyBinding, L2SettingsPayload, OrderSettingsPayload } from '../types';

type Tab = 'broker' | 'orders' | 'app-hotkeys' | 'trade-hotkeys' | 'debug';
const TABS: [Tab, string][] = [
  ['broker', 'Broker'],
  ['orders', 'Orders'],
  ['app-hotkeys', 'App Keys'],
  ['trade-hotkeys', 'Trade Keys'],
  ['debug', 'Debug'],
];
export const APP_ACTIONS = [
  'connect', 'disconnect', 'toggle_orders', 'toggle_locates', 'toggle_detached', 'toggle_compact', 'toggle_aot',
  'toggle_depth', 'refresh', 'help', 'config', 'close',
];
export const TRADE_ACTIONS = ['limit_buy', 'limit_sell', 'market_buy', 'market_sell', 'close_position', 'close_half'];
const TRADE_SET = new Set(TRADE_ACTIONS);

// What the fields show before their load has answered; never saved (a tab saves only after its
// loads succeeded).
const EMPTY_CONFIG: ConfigPayload = {
  broker_type: 'dxtrade', base_url: '', username: '', password: '', gateway_address: '', client_id: null,
  account_id: '', allow_live: false, auto_connect_broker: false, auto_reconnect: false, debug_log_file: '',
};
const EMPTY_L2: L2SettingsPayload = {
  remote: '', api_key: '', protocol: 'quic', quic_url: '', tunnel_quic_url: '', tunnel_ibkr_host: '',
  broker_tunnel: false, luld_enabled: false, depth: 10, market_data_source: 'ibkr',
};
const DEFAULT_ORDERS: OrderSettingsPayload = {
  default_order_type: 'limit', default_quantity: 1, default_tif: 'DAY', default_price_offset: 0,
  close_order_type: 'limit', close_price_offset: 0,
};

// A settings load that has not answered within this time is reported as such (with Retry); an
// answer that still comes to that same request is taken.
export const LOAD_LIMIT_MS = 15000;

type LoadState = { kind: 'idle' } | { kind: 'pending' } | { kind: 'ok' } | { kind: 'failed'; error: string };

// One settings load: start() asks unless a request is under way or one has succeeded; the answer is
// read by `read` and handed to `take` only when it is whole.
function useLoad<T>(command: string, ask: () => Promise<unknown>, read: (x: unknown) => Read<T>, take: (v: T) => void) {
  const [state, setState] = useState<LoadState>({ kind: 'idle' });
  const current = useRef<LoadState>(state);
  const attempt = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const takeRef = useRef(take);
  takeRef.current = take;
  const set = (s: LoadState) => {
    current.current = s;
    setState(s);
  };
  const stopTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => stopTimer, []);
  const start = () => {
    const k = current.current.kind;
    if (k === 'pending' || k === 'ok') return;
    const id = ++attempt.current;
    set({ kind: 'pending' });
    stopTimer();
    timer.current = setTimeout(() => {
      timer.current = null;
      if (attempt.current === id && current.current.kind === 'pending') set({ kind: 'failed', error: `${command} did not answer` });
    }, LOAD_LIMIT_MS);
    ask().then(
      (answer) => {
        if (attempt.current !== id) return;
        stopTimer();
        const r = read(answer);
        if ('ok' in r) {
          takeRef.current(r.ok);
          set({ kind: 'ok' });
        } else {
          set({ kind: 'failed', error: r.wrong });
        }
      },
      (e) => {
        if (attempt.current !== id) return;
        stopTimer();
        set({ kind: 'failed', error: errorText(e) });
      },
    );
  };
  return { state, start };
}

function LoadStatus({ loads, onRetry }: { loads: LoadState[]; onRetry: () => void }) {
  const failed = loads.flatMap((l) => (l.kind === 'failed' ? [l.error] : []));
  if (failed.length > 0) {
    return (
      <div class="load-status error">
        {failed.map((e, i) => (
          <span key={i}>{'Error: ' + e}</span>
        ))}
        <button type="button" class="retry-btn" onClick={onRetry}>
          Retry
        </button>
      </div>
    );
  }
  if (loads.some((l) => l.kind !== 'ok')) return <div class="load-status">Loading...</div>;
  return null;
}

function Field({ label, children, checkbox = false, disabled = false }: { label: string; children: ComponentChildren; checkbox?: boolean; disabled?: boolean }) {
  return (
    <label class={`label${checkbox ? ' checkbox' : ''}${disabled ? ' disabled' : ''}`}>
      <span>{label}</span>
      {children}
    </label>
  );
}

function Secret({ value, shown, onToggle, onInput }: { value: string; shown: boolean; onToggle: () => void; onInput: (v: string) => void }) {
  return (
    <span class="secret-field">
      {shown ? (
        <input type="text" value={value} autocomplete="off" onInput={(e) => onInput((e.target as HTMLInputElement).value)} />
      ) : (
        <input type="password" value={value} autocomplete="off" onInput={(e) => onInput((e.target as HTMLInputElement).value)} />
      )}
      <button type="button" class="toggle-vis" onClick={onToggle}>
        {shown ? 'hide' : 'show'}
      </button>
    </span>
  );
}

const textIn = (value: string, set: (v: string) => void, extra: Record<string, unknown> = {}) => (
  <input type="text" value={value} onInput={(e) => set((e.target as HTMLInputElement).value)} {...extra} />
);
const check = (value: boolean, set: (v: boolean) => void, disabled = false) => (
  <input type="checkbox" checked={value} disabled={disabled} onChange={(e) => set((e.target as HTMLInputElement).checked)} />
);
const optNum = (text: string): number | null => {
  if (text.trim() === '') return null;
  const v = Number(text);
  return Number.isFinite(v) ? v : null;
};

interface KeyRow {
  key: string;
  action: string;
  quantity: string;
  offset: string;
}
const toRow = (b: HotkeyBinding): KeyRow => ({
  key: b.key,
  action: b.action,
  quantity: typeof b.quantity === 'number' ? String(b.quantity) : '',
  offset: typeof b.price_offset === 'number' ? String(b.price_offset) : '',
});

export function splitBindings(configured: readonly HotkeyBinding[]) {
  const valid = configured.filter((b) => b && typeof b.key === 'string' && typeof b.action === 'string');
  const app = valid.filter((b) => isAppAction(b.action));
  const have = new Set(app.map((b) => b.action));
  for (const b of BUILTIN_BINDINGS) if (isAppAction(b.action) && !have.has(b.action)) app.push(b);
  const trade = valid.filter((b) => TRADE_SET.has(b.action));
  // Bindings neither table shows (toggle_debug, the buying-power fills, unknown names) are kept as
  // they are and written back on save.
  const other = valid.filter((b) => !isAppAction(b.action) && !TRADE_SET.has(b.action));
  return { app, trade, other };
}

export function hotkeysToSave(app: KeyRow[], trade: KeyRow[], other: HotkeyBinding[]): HotkeyBinding[] {
  const rows = [...app, ...trade]
    .filter((r) => r.key.trim() !== '')
    .map((r) => {
      const b: HotkeyBinding = { key: normalizeKey(r.key.trim()), action: r.action };
      const q = optNum(r.quantity);
      const o = optNum(r.offset);
      b.quantity = q;
      b.price_offset = o;
      return b;
    });
  return [...other, ...rows];
}

export function SettingsModal() {
  const open = store.configModalOpen.value;
  const [tab, setTab] = useState<Tab>('broker');
  const [config, setConfig] = useState<ConfigPayload>(EMPTY_CONFIG);
  const [l2, setL2] = useState<L2SettingsPayload>(EMPTY_L2);
  const [orders, setOrders] = useState<OrderSettingsPayload>(DEFAULT_ORDERS);
  const [l2Stats, setL2Stats] = useState(() => getPref(PREF.l2Stats) !== 'false');
  const [showPw, setShowPw] = useState(false);
  const [showKey, setShowKey] = useState(false);
  const [app, setApp] = useState<KeyRow[]>([]);
  const [trade, setTrade] = useState<KeyRow[]>([]);
  const [other, setOther] = useState<HotkeyBinding[]>([]);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState('');
  const messageRef = useRef('');
  messageRef.current = message;
  const configLoad = useLoad('get_config', cmd.getConfig, readConfigAnswer, setConfig);
  const l2Load = useLoad('get_l2_settings', cmd.getL2Settings, readL2Answer, setL2);
  const ordersLoad = useLoad('get_order_settings', cmd.getOrderSettings, readOrderSettingsAnswer, setOrders);
  const hotkeysLoad = useLoad('get_hotkeys', cmd.getHotkeys, readHotkeysAnswer, (list: HotkeyBinding[]) => {
    const s = splitBindings(list);
    setApp(s.app.map(toRow));
    setTrade(s.trade.map(toRow));
    setOther(s.other);
  });
  // The loads each tab's Save depends on: it sends only what they brought and what the user changed.
  const loadsOf = (t: Tab) =>
    t === 'broker' ? [configLoad, l2Load] : t === 'debug' ? [configLoad] : t === 'orders' ? [ordersLoad] : [hotkeysLoad];
  const tabLoads = loadsOf(tab);
  const canSave = tabLoads.every((l) => l.state.kind === 'ok');
  const retry = () => tabLoads.forEach((l) => l.start());

  useEffect(() => {
    configLoad.start();
    l2Load.start();
  }, []);

  // Each switch asks again for what the tab has not loaded yet (the orders and hotkeys are first
  // asked for here).
  const switchTab = (t: Tab) => {
    setTab(t);
    loadsOf(t).forEach((l) => l.start());
  };

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setMessage('');
    try {
      if (tab === 'broker' || tab === 'debug') {
        await cmd.saveConfig(config);
        store.brokerType.value = config.broker_type;
        if (tab === 'broker') {
          await cmd.saveL2Settings({
            remote: l2.remote, apiKey: l2.api_key, protocol: l2.protocol, quicUrl: l2.quic_url,
            tunnelQuicUrl: l2.tunnel_quic_url, tunnelIbkrHost: l2.tunnel_ibkr_host, brokerTunnel: l2.broker_tunnel,
            luldEnabled: l2.luld_enabled, marketDataSource: l2.market_data_source,
          });
          setPref(PREF.l2Stats, String(l2Stats));
          store.showL2Stats.value = l2Stats;
        }
      } else if (tab === 'orders') {
        await cmd.saveOrderSettings(orders);
      } else {
        await cmd.saveHotkeys(hotkeysToSave(app, trade, other));
        await loadHotkeys();
      }
      setMessage('Saved');
      setTimeout(() => {
        if (messageRef.current === 'Saved') setMessage('');
      }, 2000);
    } catch (e) {
      setMessage('Error: ' + errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const c = (patch: Partial<ConfigPayload>) => setConfig((v) => ({ ...v, ...patch }));
  const m = (patch: Partial<L2SettingsPayload>) => setL2((v) => ({ ...v, ...patch }));
  const o = (patch: Partial<OrderSettingsPayload>) => setOrders((v) => ({ ...v, ...patch }));
  const isIbkr = config.broker_type === 'ibkr';
  const fromIbkr = l2.market_data_source === 'ibkr';
  const tunnel = l2.protocol === 'quic-tunnel';

  const keyTable = (rows: KeyRow[], set: (f: (r: KeyRow[]) => KeyRow[]) => void, actions: string[], isTrade: boolean, loaded: boolean) => {
    const edit = (i: number, patch: Partial<KeyRow>) => set((rs) => rs.map((r, j) => (j === i ? { ...r, ...patch } : r)));
    return (
      <fieldset class="hotkey-table" disabled={!loaded}>
        <div class="hk-header">
          <span class="hk-col-key">Key</span>
          <span class="hk-col-action">Action</span>
          {isTrade && <span class="hk-col-qty">Qty</span>}
          {isTrade && <span class="hk-col-offset">Offset</span>}
          <span class="hk-col-rm" />
        </div>
        {rows.map((r, i) => (
          <div class="hk-row" key={i}>
            <span class="hk-col-key">
              <input type="text" value={r.key} placeholder={isTrade ? 'e.g. Shift+!' : 'e.g. a'} onInput={(e) => edit(i, { key: (e.target as HTMLInputElement).value })} />
            </span>
            <span class="hk-col-action">
              <select value={r.action} onChange={(e) => edit(i, { action: (e.target as HTMLSelectElement).value })}>
                {actions.map((a) => (
                  <option key={a} value={a}>
                    {actionLabels[a] ?? a}
                  </option>
                ))}
              </select>
            </span>
            {isTrade && (
              <span class="hk-col-qty">
                <input type="number" min={0} step={1} placeholder="-" value={r.quantity} onInput={(e) => edit(i, { quantity: (e.target as HTMLInputElement).value })} />
              </span>
            )}
            {isTrade && (
              <span class="hk-col-offset">
                <input type="number" step={0.01} placeholder="-" value={r.offset} onInput={(e) => edit(i, { offset: (e.target as HTMLInputElement).value })} />
              </span>
            )}
            <span class="hk-col-rm">
              <button type="button" class="btn-rm" title="Remove" onClick={() => set((rs) => rs.filter((_, j) => j !== i))}>
                x
              </button>
            </span>
          </div>
        ))}
        <button type="button" class="btn-add" onClick={() => set((rs) => [...rs, { key: '', action: isTrade ? 'limit_buy' : 'connect', quantity: '', offset: '' }])}>
          + Add Hotkey
        </button>
      </fieldset>
    );
  };

  let content;
  if (tab === 'broker') {
    content = (
      <>
        <fieldset disabled={configLoad.state.kind !== 'ok'}>
          <legend>Broker</legend>
          <Field label="Type">
            <select value={config.broker_type} onChange={(e) => c({ broker_type: (e.target as HTMLSelectElement).value })}>
              <option value="dxtrade">dxTrade</option>
              <option value="ibkr">IBKR</option>
            </select>
          </Field>
          {!isIbkr && <Field label="URL">{textIn(config.base_url, (v) => c({ base_url: v }))}</Field>}
          {!isIbkr && <Field label="Username">{textIn(config.username, (v) => c({ username: v }))}</Field>}
          {!isIbkr && (
            <Field label="Password">
              <Secret value={config.password} shown={showPw} onToggle={() => setShowPw((v) => !v)} onInput={(v) => c({ password: v })} />
            </Field>
          )}
          {isIbkr && (
            <Field label="Use QUIC Tunnel" checkbox disabled={l2Load.state.kind !== 'ok'}>
              {check(l2.broker_tunnel, (v) => m({ broker_tunnel: v }), l2Load.state.kind !== 'ok')}
            </Field>
          )}
          {isIbkr && (
            <Field label="Gateway" disabled={l2.broker_tunnel}>
              {textIn(config.gateway_address, (v) => c({ gateway_address: v }), { placeholder: '127.0.0.1:4001', disabled: l2.broker_tunnel })}
            </Field>
          )}
          {isIbkr && (
            <Field label="Client ID">
              <input type="number" value={config.client_id ?? ''} onInput={(e) => c({ client_id: optNum((e.target as HTMLInputElement).value) })} />
            </Field>
          )}
          <Field label="Account ID">{textIn(config.account_id, (v) => c({ account_id: v }))}</Field>
          <Field label="Allow Live" checkbox>{check(config.allow_live, (v) => c({ allow_live: v }))}</Field>
          <Field label="Auto-connect on start" checkbox>{check(config.auto_connect_broker, (v) => c({ auto_connect_broker: v }))}</Field>
          <Field label="Auto-reconnect on disconnect" checkbox>{check(config.auto_reconnect, (v) => c({ auto_reconnect: v }))}</Field>
        </fieldset>
        <fieldset disabled={l2Load.state.kind !== 'ok'}>
          <legend>Market Data</legend>
          <Field label="Source">
            <select value={l2.market_data_source} onChange={(e) => m({ market_data_source: (e.target as HTMLSelectElement).value })}>
              <option value="ibkr">IBKR (L2)</option>
              <option value="broker">Broker</option>
            </select>
          </Field>
          {fromIbkr && (
            <Field label="Protocol">
              <select value={l2.protocol} onChange={(e) => m({ protocol: (e.target as HTMLSelectElement).value })}>
                <option value="quic">QUIC</option>
                <option value="ws">WebSocket</option>
                <option value="quic-tunnel">QUIC Tunnel</option>
              </select>
            </Field>
          )}
          {fromIbkr && !tunnel && <Field label="Remote URL">{textIn(l2.remote, (v) => m({ remote: v }))}</Field>}
          {fromIbkr && !tunnel && <Field label="QUIC URL">{textIn(l2.quic_url, (v) => m({ quic_url: v }))}</Field>}
          {fromIbkr && tunnel && (
            <Field label="Tunnel QUIC URL">{textIn(l2.tunnel_quic_url, (v) => m({ tunnel_quic_url: v }), { placeholder: 'quic://depth.example.com:4433' })}</Field>
          )}
          {fromIbkr && tunnel && (
            <Field label="IBKR Host">{textIn(l2.tunnel_ibkr_host, (v) => m({ tunnel_ibkr_host: v }), { placeholder: 'ibkr-gateway:4001' })}</Field>
          )}
          {fromIbkr && (
            <Field label="API Key">
              <Secret value={l2.api_key} shown={showKey} onToggle={() => setShowKey((v) => !v)} onInput={(v) => m({ api_key: v })} />
            </Field>
          )}
          {fromIbkr && <Field label="LULD Bands" checkbox>{check(l2.luld_enabled, (v) => m({ luld_enabled: v }))}</Field>}
          {fromIbkr && <Field label="L2 Stats" checkbox>{check(l2Stats, setL2Stats)}</Field>}
          {!fromIbkr && <div class="hint">Uses bid/ask quotes from your broker connection (dxTrade)</div>}
        </fieldset>
      </>
    );
  } else if (tab === 'orders') {
    content = (
      <>
        <fieldset disabled={ordersLoad.state.kind !== 'ok'}>
          <legend>Order Defaults</legend>
          <Field label="Order Type">
            <select value={orders.default_order_type} onChange={(e) => o({ default_order_type: (e.target as HTMLSelectElement).value })}>
              <option value="limit">Limit</option>
              <option value="market">Market</option>
            </select>
          </Field>
          <Field label="Quantity">
            <input type="number" min={0} step={1} value={orders.default_quantity} onInput={(e) => o({ default_quantity: Number((e.target as HTMLInputElement).value) })} />
          </Field>
          <Field label="Time in Force">
            <select value={orders.default_tif} onChange={(e) => o({ default_tif: (e.target as HTMLSelectElement).value })}>
              <option value="DAY">DAY</option>
              <option value="GTC">GTC</option>
              <option value="IOC">IOC</option>
            </select>
          </Field>
          <Field label="Price Offset">
            <input type="number" step={0.01} value={orders.default_price_offset} onInput={(e) => o({ default_price_offset: Number((e.target as HTMLInputElement).value) })} />
          </Field>
        </fieldset>
        <fieldset disabled={ordersLoad.state.kind !== 'ok'}>
          <legend>Close Position</legend>
          <Field label="Order Type">
            <select value={orders.close_order_type} onChange={(e) => o({ close_order_type: (e.target as HTMLSelectElement).value })}>
              <option value="market">Market</option>
              <option value="limit">Limit</option>
            </select>
          </Field>
          {orders.close_order_type === 'limit' && (
            <>
              <Field label="Price Offset">
                <input type="number" step={0.01} value={orders.close_price_offset} onInput={(e) => o({ close_price_offset: Number((e.target as HTMLInputElement).value) })} />
              </Field>
              <div class="hint">Offset from best bid/ask toward fill (e.g. 0.02 = 2c past TOB)</div>
            </>
          )}
        </fieldset>
      </>
    );
  } else if (tab === 'app-hotkeys') {
    content = keyTable(app, setApp, APP_ACTIONS, false, hotkeysLoad.state.kind === 'ok');
  } else if (tab === 'trade-hotkeys') {
    content = keyTable(trade, setTrade, TRADE_ACTIONS, true, hotkeysLoad.state.kind === 'ok');
  } else {
    content = (
      <fieldset disabled={configLoad.state.kind !== 'ok'}>
        <legend>Debug Logging</legend>
        <Field label="Log File">{textIn(config.debug_log_file, (v) => c({ debug_log_file: v }), { placeholder: './varnel2-debug.log' })}</Field>
        <div class="hint">Press Shift+D to toggle debug logging on/off at runtime</div>
      </fieldset>
    );
  }

  if (!open) return null;
  return (
    <div class="settings-dialog overlay" role="presentation" onClick={(e) => e.target === e.currentTarget && (store.configModalOpen.value = false)}>
      <div class="modal" role="dialog">
        <h2>Settings</h2>
        <div class="tabs">
          {TABS.map(([id, label]) => (
            <button type="button" key={id} class={`tab${tab === id ? ' active' : ''}`} onClick={() => switchTab(id)}>
              {label}
            </button>
          ))}
        </div>
        <div class="tab-content">
          <LoadStatus loads={tabLoads.map((l) => l.state)} onRetry={retry} />
          {content}
        </div>
        <div class="actions">
          <button type="button" class="save-btn" disabled={saving || !canSave} onClick={save}>
            {saving ? 'Saving...' : 'Save'}
          </button>
          <button type="button" class="close-btn" onClick={() => (store.configModalOpen.value = false)}>
            Close
          </button>
          {message && <span class={`status-msg${message.startsWith('Error') ? ' error' : ''}`}>{message}</span>}
        </div>
      </div>
    </div>
  );
}
