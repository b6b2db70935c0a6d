// Keys to actions: key texts, the binding table (built-in keys overridden by configured ones) and
// what each action does in the main window.
import * as cmd from './commands';
import { errorText } from './commands';
import { roundPrice } from './format';
import { getPref, PREF } from './prefs';
import { setTimedText, store as defaultStore, type AppStore } from './store';
import type { HotkeyBinding } from './types';

const SHIFTED: Record<string, string> = {
  '1': '!', '2': '@', '3': '#', '4': '$', '5': '%', '6': '^', '7': '&', '8': '*', '9': '(', '0': ')',
  '-': '_', '=': '+', '[': '{', ']': '}', '\\': '|', ';': ':', "'": '"', ',': '<', '.': '>', '/': '?', '`': '~',
};
const SHIFTED_SYMBOLS = new Set(Object.values(SHIFTED));

export const BUILTIN_BINDINGS: readonly HotkeyBinding[] = [
  { key: 'c', action: 'connect' },
  { key: 'd', action: 'disconnect' },
  { key: 'o', action: 'toggle_orders' },
  { key: 'r', action: 'refresh' },
  { key: 'b', action: 'toggle_depth' },
  { key: '?', action: 'help' },
  { key: 'l', action: 'toggle_locates' },
  { key: 'm', action: 'toggle_compact' },
  { key: 't', action: 'toggle_detached' },
  { key: 'a', action: 'toggle_aot' },
  { key: 'Shift+D', action: 'toggle_debug' },
];

export const actionLabels: Readonly<Record<string, string>> = {
  connect: 'Connect broker',
  disconnect: 'Disconnect broker',
  toggle_orders: 'Toggle positions/orders',
  refresh: 'Refresh',
  help: 'Show hotkeys',
  config: 'Settings',
  close: 'Close window',
  toggle_depth: 'Toggle Depth (L1/L2)',
  toggle_locates: 'Toggle Short Locates',
  toggle_compact: 'Cycle Layout',
  toggle_aot: 'Always On Top',
  toggle_detached: 'Detached Pos/Orders',
  limit_buy: 'Limit Buy',
  limit_sell: 'Limit Sell',
  market_buy: 'Market Buy',
  market_sell: 'Market Sell',
  close_position: 'Close Position',
  close_half: 'Close Half',
  fill_half_bp: '50% BP Fill',
  fill_full_bp: '100% BP Fill',
};

const APP_ACTIONS = new Set([
  'connect', 'disconnect', 'toggle_orders', 'refresh', 'help', 'config', 'close', 'toggle_depth',
  'toggle_locates', 'toggle_compact', 'toggle_aot', 'toggle_detached',
]);

export function isAppAction(action: string): boolean {
  return APP_ACTIONS.has(action);
}

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
}

export function keyText(e: KeyLike): string {
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey && /^[A-Z]$/.test(e.key)) parts.push('Shift');
  parts.push(e.key);
  return parts.join('+');
}

export function normalizeKey(text: string): string {
  const parts = text.split('+');
  if (!parts.includes('Shift')) return text;
  const key = parts[parts.length - 1];
  const mods = parts.slice(0, -1).filter((p) => p !== 'Shift');
  if (Object.prototype.hasOwnProperty.call(SHIFTED, key)) return [...mods, SHIFTED[key]].join('+');
  if (SHIFTED_SYMBOLS.has(key)) return [...mods, key].join('+');
  return text;
}

export function displayKey(text: string): string {
  const parts = text.split('+');
  const last = parts[parts.length - 1];
  if (SHIFTED_SYMBOLS.has(last) && !parts.includes('Shift')) {
    return [...parts.slice(0, -1), 'Shift', last].join('+');
  }
  return text;
}

export function hotkeyLabel(b: HotkeyBinding): string {
  const label = actionLabels[b.action] ?? b.action;
  const extra: string[] = [];
  if (typeof b.quantity === 'number') extra.push(String(b.quantity));
  if (typeof b.price_offset === 'number' && b.price_offset !== 0) {
    extra.push((b.price_offset > 0 ? '+' : '') + String(b.price_offset));
  }
  return extra.length ? `${label} (${extra.join(', ')})` : label;
}

let table = new Map<string, HotkeyBinding>(BUILTIN_BINDINGS.map((b) => [b.key, b]));

export function buildTable(configured: readonly unknown[]): Map<string, HotkeyBinding> {
  const next = new Map<string, HotkeyBinding>(BUILTIN_BINDINGS.map((b) => [b.key, b]));
  for (const raw of configured) {
    if (typeof raw !== 'object' || raw === null) continue;
    const b = raw as HotkeyBinding;
    if (typeof b.key !== 'string' || b.key === '' || typeof b.action !== 'string' || b.action === '') continue;
    const key = normalizeKey(b.key);
    next.set(key, { ...b, key });
  }
  return next;
}

export async function loadHotkeys(): Promise<void> {
  try {
    const list = await cmd.getHotkeys();
    if (!Array.isArray(list)) {
      console.warn('get_hotkeys answered something other than a list');
      return;
    }
    table = buildTable(list);
  } catch (e) {
    console.error('get_hotkeys failed:', errorText(e));
  }
}

export function lookupHotkey(text: string): HotkeyBinding | undefined {
  return table.get(text);
}

export function allHotkeys(): HotkeyBinding[] {
  return [...table.values()];
}

// ---- the main window's side: its operations and close settings, registered by its root view

export interface MainActions {
  toggleOrders(): void;
  toggleLocates(): void;
  toggleDetached(): void;
  cycleLayout(): void;
  toggleAot(): void;
  showHelp(): void;
  splashVisible(): boolean;
}

let mainActions: MainActions | null = null;
export function setMainActions(actions: MainActions | null): void {
  mainActions = actions;
}

export const closeSettings = { orderType: 'limit', offset: 0 };

function priceIncrement(s: AppStore, symbol: string): number | null {
  const up = symbol.toUpperCase();
  const inst = s.tradingState.peek()?.instruments?.find((i) => i && typeof i.symbol === 'string' && i.symbol.toUpperCase() === up);
  return inst && typeof inst.priceIncrement === 'number' ? inst.priceIncrement : null;
}

function lastQuote(s: AppStore, symbol: string) {
  const prices = s.tradingState.peek()?.prices;
  const q = prices && typeof prices === 'object' ? prices[symbol.toUpperCase()] ?? prices[symbol] : undefined;
  return q && typeof q === 'object' ? q : undefined;
}

const num = (x: unknown): number | null => (typeof x === 'number' && Number.isFinite(x) ? x : null);

function referencePrice(s: AppStore, symbol: string, which: 'bid' | 'ask'): number | null {
  const current = s.l2Symbol.peek();
  if (current && current.toUpperCase() === symbol.toUpperCase()) {
    const d = s.depthData.peek();
    const fromDepth = num(which === 'bid' ? d?.best_bid : d?.best_ask);
    if (fromDepth !== null) return fromDepth;
  }
  const q = lastQuote(s, symbol);
  return num(which === 'bid' ? q?.bid : q?.ask);
}

export function closePrice(symbol: string, side: 'BUY' | 'SELL', s: AppStore = defaultStore): number | null {
  if (closeSettings.orderType !== 'limit') return null;
  const ref = referencePrice(s, symbol, side === 'BUY' ? 'ask' : 'bid');
  if (ref === null) return null;
  const offset = num(closeSettings.offset) ?? 0;
  return roundPrice(side === 'BUY' ? ref + offset : ref - offset, priceIncrement(s, symbol));
}

const logFailure = (what: string) => (e: unknown) => console.error(`${what} failed:`, errorText(e));

export function connectAction(s: AppStore = defaultStore): void {
  if (s.brokerConnected.peek() || s.connectPending.peek()) return;
  const symbol = s.l2Symbol.peek() ?? getPref(PREF.lastSymbol);
  if (symbol && !s.l2Connected.peek()) cmd.connectL1(symbol).catch(logFailure('connect_l1'));
  void s.connect('manual');
}

function placeTrade(s: AppStore, action: string, binding: HotkeyBinding | undefined): void {
  const symbol = s.l2Symbol.peek();
  if (!s.brokerConnected.peek() || !symbol) return;
  const side = action.endsWith('_buy') ? 'BUY' : 'SELL';
  const isLimit = action.startsWith('limit_');
  const quantity = num(binding?.quantity) ?? 1;
  const offset = num(binding?.price_offset) ?? 0;
  const args: cmd.PlaceOrderArgs = { symbol, side, orderType: isLimit ? 'LIMIT' : 'MARKET', quantity, stopPrice: null, tif: 'DAY' };
  if (isLimit) {
    const ref = referencePrice(s, symbol, side === 'BUY' ? 'bid' : 'ask');
    if (ref === null) {
      setTimedText(s.orderError, 'No price data available for LIMIT order', 5000);
      return;
    }
    args.price = roundPrice(side === 'BUY' ? ref + offset : ref - offset, priceIncrement(s, symbol));
  }
  cmd.placeOrder(args).then(
    () => {
      s.orderError.value = null;
    },
    (e) => setTimedText(s.orderError, errorText(e), 8000),
  );
}

function closeTrade(s: AppStore, fraction: number): void {
  const symbol = s.l2Symbol.peek();
  if (!s.brokerConnected.peek() || !symbol) return;
  const up = symbol.toUpperCase();
  const pos = s.tradingState.peek()?.positions?.find((p) => p && typeof p.symbol === 'string' && p.symbol.toUpperCase() === up);
  const side = pos && typeof pos.quantity === 'number' && pos.quantity > 0 ? 'SELL' : 'BUY';
  cmd.closeSymbolPosition(symbol, fraction, closePrice(symbol, side, s)).catch((e) =>
    setTimedText(s.orderError, errorText(e), 8000),
  );
}

export function runHotkeyAction(action: string, binding?: HotkeyBinding, s: AppStore = defaultStore): void {
  const main = mainActions;
  switch (action) {
    case 'connect':
      return connectAction(s);
    case 'disconnect':
      if (s.brokerConnected.peek()) cmd.disconnectBroker().catch(logFailure('disconnect_broker'));
      return;
    case 'toggle_orders':
      return main?.toggleOrders();
    case 'toggle_locates':
      return main?.toggleLocates();
    case 'refresh':
      if (s.brokerConnected.peek()) cmd.refresh().catch(logFailure('refresh'));
      return;
    case 'help':
      return main?.showHelp();
    case 'config':
      s.configModalOpen.value = !s.configModalOpen.peek();
      return;
    case 'close':
      cmd.closeWindow().catch(logFailure('close_window'));
      return;
    case 'toggle_depth':
      if (!s.l2Symbol.peek() || !s.l2Connected.peek()) return;
      (s.dataLevel.peek() === 'l2' ? cmd.toggleDepthOff() : cmd.toggleDepthOn()).catch(logFailure('toggle_depth'));
      return;
    case 'toggle_compact':
      return main?.cycleLayout();
    case 'toggle_aot':
      return main?.toggleAot();
    case 'toggle_detached':
      return main?.toggleDetached();
    case 'toggle_debug':
      cmd.toggleDebug().then(
        (r) => {
          const text = r && r.enabled ? 'Debug ON → ' + r.log_file : 'Debug OFF';
          s.depthStatus.value = text;
          setTimeout(() => {
            if (s.depthStatus.peek()?.startsWith('Debug')) s.depthStatus.value = null;
          }, 3000);
        },
        (e) => console.error('toggle_debug failed:', errorText(e)),
      );
      return;
    case 'limit_buy':
    case 'limit_sell':
    case 'market_buy':
    case 'market_sell':
      return placeTrade(s, action, binding);
    case 'close_position':
      return closeTrade(s, 1);
    case 'close_half':
      return closeTrade(s, 0.5);
    default:
      return; // fill_half_bp, fill_full_bp and unknown names do nothing
  }
}

function typedIntoField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const tag = target.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (target as HTMLElement).isContentEditable;
}

export function handleKeyDown(e: KeyboardEvent, s: AppStore = defaultStore): void {
  if (e.ctrlKey && (e.key === 'w' || e.key === 'W')) {
    e.preventDefault();
    if (!e.repeat) cmd.closeWindow().catch(logFailure('close_window'));
    return;
  }
  // A held key acts once.
  if (e.repeat) return;
  if (e.key === 'Escape') {
    s.configModalOpen.value = !s.configModalOpen.peek();
    return;
  }
  if (typedIntoField(e.target) || s.configModalOpen.peek() || mainActions?.splashVisible()) return;
  const binding = lookupHotkey(keyText(e));
  if (!binding) return;
  e.preventDefault();
  runHotkeyAction(binding.action, binding, s);
}
