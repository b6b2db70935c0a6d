// The window's own copy of what the core announced, plus the interface's flags. Components read the
// signals and redraw when a field they read changes. Depth and trades are drawn at most once per
// display frame.
import { batch, computed, signal } from '@preact/signals';
import { listen } from './bridge';
import * as cmd from './commands';
import { errorText } from './commands';
import { getPref, PREF, setPref } from './prefs';
import type {
  CompanyInfoData, DepthUpdatePayload, Order, ShortLocateRequest, TradeRow, TradeUpdatePayload, TradingState,
} from './types';

export const MAX_TRADES = 200;
export const RECONNECT_FIRST_MS = 3000;
export const RECONNECT_MAX_MS = 60000;
export const RECONNECT_WINDOW_MS = 60000;
export const RECONNECT_MAX_ATTEMPTS = 5;

type Sig<T> = ReturnType<typeof signal<T>>;

const isObj = (x: unknown): x is Record<string, unknown> => typeof x === 'object' && x !== null && !Array.isArray(x);
const optText = (x: unknown) => x === undefined || x === null || typeof x === 'string';
const isNum = (x: unknown): x is number => typeof x === 'number' && Number.isFinite(x);

// Two versions of an order with the same content: the stored one is kept, so views redraw only the
// orders that changed (every "state-update" carries fresh copies of all of them).
export function sameOrder(a: Order, b: Order): boolean {
  return sameValue(a, b);
}

const hasOwn = Object.prototype.hasOwnProperty;

// Walks both values without building key lists: a state of 500 orders compares them all.
function sameValue(x: unknown, y: unknown): boolean {
  if (x === y) return true;
  if (typeof x !== 'object' || typeof y !== 'object' || x === null || y === null) return false;
  if (Array.isArray(x)) {
    if (!Array.isArray(y) || x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (!sameValue(x[i], y[i])) return false;
    return true;
  }
  if (Array.isArray(y)) return false;
  const a = x as Record<string, unknown>;
  const b = y as Record<string, unknown>;
  let keys = 0;
  for (const k in a) {
    if (!hasOwn.call(a, k)) continue;
    if (!hasOwn.call(b, k) || !sameValue(a[k], b[k])) return false;
    keys += 1;
  }
  for (const k in b) if (hasOwn.call(b, k)) keys -= 1;
  return keys === 0;
}

export function orderKey(o: Order): string | null {
  const chain = o.orderChainId;
  if (chain !== undefined && chain !== null && chain !== '') return String(chain);
  const id = o.orderId;
  if (id !== undefined && id !== null && id !== '') return String(id);
  return null;
}

const orderTime = (o: Order) =>
  typeof o.transactionTime === 'string' ? o.transactionTime : typeof o.issueTime === 'string' ? o.issueTime : '';

// Sets a text and clears it after `ms` unless something else was written meanwhile.
export function setTimedText(field: Sig<string | null>, text: string, ms: number): void {
  field.value = text;
  setTimeout(() => {
    if (field.value === text) field.value = null;
  }, ms);
}

export class AppStore {
  brokerConnected = signal(false);
  brokerAccount = signal<string | null>(null);
  brokerStatus = signal('Disconnected');
  orderError = signal<string | null>(null);
  tradingState = signal<TradingState | null>(null);
  l2Connected = signal(false);
  l2Symbol = signal<string | null>(null);
  l2Protocol = signal<string | null>(null);
  l2Status = signal('Disconnected');
  // Why the running feed cannot reach its source ("Reconnecting in 5s: Connection refused"), as its
  // last status said; null while it is up. Shown as the Level-2 status, with the dot in the error colour.
  l2Error = signal<string | null>(null);
  // Whether the feed is in that trouble: what every Level-2 indicator reads to take the error colour.
  l2InTrouble = computed(() => this.l2Error.value !== null);
  depthData = signal<DepthUpdatePayload | null>(null);
  trades = signal<TradeRow[]>([]);
  companyInfo = signal<CompanyInfoData | null>(null);
  dataLevel = signal<string | null>(null);
  depthStatus = signal<string | null>(null);
  luldData = signal<{ limitUp: number; limitDown: number } | null>(null);
  borrowStatus = signal<string | null>(null);
  shortLocateDestinations = signal<string[]>([]);
  shortLocateRequests = signal<ShortLocateRequest[]>([]);
  configModalOpen = signal(false);
  version = signal('');
  brokerType = signal<string | null>(null);
  showExchanges = signal(getPref(PREF.showExchanges) !== 'false');
  showPriceColors = signal(getPref(PREF.showPriceColors) === 'true');
  showL2Stats = signal(getPref(PREF.l2Stats) !== 'false');
  sessionOrders = signal<Map<string, Order>>(new Map());
  // One connect at a time: the connect key, start-up auto-connect, the toolbar and auto-reconnect.
  connectPending = signal(false);
  // The toolbar's symbol entry: its text and its one request at a time, kept here so that a layout
  // change (which builds another toolbar) loses neither.
  symbolText = signal('');
  symbolPending = signal(false);
  // The ladder's book depth (10 until the settings answer) and the tape's clock: here rather than in
  // the views, which a layout change or a pane swap builds afresh.
  l2Depth = signal(10);
  tapeClock = signal('');

  _pendingDepth: DepthUpdatePayload | null = null;
  _depthRaf: number | null = null;
  _tradeBuf: TradeRow[] = [];
  _tradeRaf: number | null = null;
  _listenersInitialized = false;

  private depthAsked = false;
  private depthChosen = false;
  private clockTimer: ReturnType<typeof setInterval> | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnectDelay = RECONNECT_FIRST_MS;
  private reconnectAttempts = 0;
  private lastReconnectAt: number | null = null;
  private reconnectStopped = false;

  // ---- store operations

  mergeOrders(orders: readonly Order[]): void {
    if (!Array.isArray(orders)) return;
    let next: Map<string, Order> | null = null;
    const current = this.sessionOrders.peek();
    for (const o of orders) {
      if (!isObj(o)) continue;
      const key = orderKey(o);
      if (key === null) continue;
      const map = next ?? current;
      const stored = map.get(key);
      if (stored === o) continue;
      if (stored && (orderTime(o) < orderTime(stored) || sameOrder(stored, o))) continue;
      next ??= new Map(current);
      next.set(key, o);
    }
    if (next) this.sessionOrders.value = next;
  }

  toggleExchanges(): void {
    this.showExchanges.value = !this.showExchanges.peek();
    setPref(PREF.showExchanges, String(this.showExchanges.peek()));
  }

  togglePriceColors(): void {
    this.showPriceColors.value = !this.showPriceColors.peek();
    setPref(PREF.showPriceColors, String(this.showPriceColors.peek()));
  }

  fetchShortLocateState(): void {
    void cmd.diagLog('fetchShortLocateState() called');
    cmd.getShortLocateDestinations().then(
      (list) => {
        void cmd.diagLog('get_short_locate_destinations resolved: ' + JSON.stringify(list));
        if (Array.isArray(list) && list.length > 0) this.shortLocateDestinations.value = list.filter((d) => typeof d === 'string');
      },
      (e) => void cmd.diagLog('get_short_locate_destinations REJECTED: ' + errorText(e)),
    );
    cmd.getShortLocateRequests().then(
      (list) => {
        const n = Array.isArray(list) ? list.length : 0;
        void cmd.diagLog(`get_short_locate_requests resolved: ${n} items`);
        if (Array.isArray(list) && list.length > 0) this.shortLocateRequests.value = list.filter((r) => isObj(r));
      },
      (e) => void cmd.diagLog('get_short_locate_requests REJECTED: ' + errorText(e)),
    );
  }

  // The configured depth, asked for once per page (again after a failure); a depth the user chose
  // meanwhile wins over the answer.
  loadL2Depth(): void {
    if (this.depthAsked || this.depthChosen) return;
    this.depthAsked = true;
    cmd.getL2Settings().then(
      (s) => {
        if (!this.depthChosen) this.l2Depth.value = s && isNum(s.depth) ? s.depth : 10;
      },
      (e) => {
        this.depthAsked = false;
        console.error('get_l2_settings failed:', errorText(e));
      },
    );
  }

  chooseL2Depth(depth: number): void {
    this.depthChosen = true;
    this.l2Depth.value = depth;
    cmd.setL2Depth(depth).catch((err) => console.error('Failed to set depth:', errorText(err)));
  }

  // The tape's clock: one per page, started by the first tape shown and kept running.
  startTapeClock(now: () => string): void {
    if (this.clockTimer !== null) return;
    this.tapeClock.value = now();
    this.clockTimer = setInterval(() => (this.tapeClock.value = now()), 1000);
  }

  cancelPendingFrames(): void {
    if (this._depthRaf !== null) cancelAnimationFrame(this._depthRaf);
    this._depthRaf = null;
    this._pendingDepth = null;
    if (this._tradeRaf !== null) cancelAnimationFrame(this._tradeRaf);
    this._tradeRaf = null;
    this._tradeBuf = [];
  }

  // The one way to connect the broker. Refused while another connect is pending; a manual connect
  // cancels a scheduled reconnect and re-arms reconnecting after it had stopped.
  connect(kind: 'manual' | 'reconnect' = 'manual', fetchLocates = true): Promise<boolean> {
    if (this.connectPending.peek()) return Promise.resolve(false);
    if (kind === 'manual') {
      this.cancelReconnect();
      this.reconnectStopped = false;
      this.reconnectAttempts = 0;
      this.reconnectDelay = RECONNECT_FIRST_MS;
      this.brokerStatus.value = 'Connecting...';
    }
    this.connectPending.value = true;
    return cmd.connectBroker().then(
      () => {
        this.connectPending.value = false;
        if (kind === 'manual' && fetchLocates) this.fetchShortLocateState();
        return true;
      },
      (e) => {
        this.connectPending.value = false;
        if (kind === 'manual') {
          this.brokerStatus.value = 'Error: ' + errorText(e);
        } else {
          console.error('[auto-reconnect] Failed:', errorText(e));
          this.brokerStatus.value = 'Reconnect failed: ' + errorText(e);
        }
        return false;
      },
    );
  }

  cancelReconnect(): void {
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  get reconnectScheduled(): boolean {
    return this.reconnectTimer !== null;
  }

  onAutoReconnect(): void {
    if (this.brokerConnected.peek() || this.connectPending.peek() || this.reconnectTimer !== null) {
      console.log('[auto-reconnect] Received — skipped: connected, connecting or already scheduled');
      return;
    }
    if (this.reconnectStopped) return;
    const now = Date.now();
    const soon = this.lastReconnectAt !== null && now - this.lastReconnectAt < RECONNECT_WINDOW_MS;
    if (soon) {
      this.reconnectDelay = Math.min(this.reconnectDelay * 2, RECONNECT_MAX_MS);
    } else {
      this.reconnectDelay = RECONNECT_FIRST_MS;
      this.reconnectAttempts = 0;
    }
    if (this.reconnectAttempts >= RECONNECT_MAX_ATTEMPTS) {
      this.reconnectStopped = true;
      this.brokerStatus.value = `Reconnect stopped after ${RECONNECT_MAX_ATTEMPTS} attempts`;
      console.log('[auto-reconnect] stopped after', RECONNECT_MAX_ATTEMPTS, 'attempts');
      return;
    }
    const delay = this.reconnectDelay;
    console.log(`[auto-reconnect] Received — attempting reconnect in ${delay / 1000}s`);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      if (this.brokerConnected.peek() || this.connectPending.peek()) return;
      this.reconnectAttempts += 1;
      this.lastReconnectAt = Date.now();
      void this.connect('reconnect');
    }, delay);
  }

  // ---- event handlers (also called directly by tests through the bridge)

  onConnectionStatus(p: unknown, short = false): void {
    if (!isObj(p) || typeof p.connected !== 'boolean' || !optText(p.account) || !optText(p.status)) {
      console.warn('[store] ignored connection-status of unexpected shape');
      return;
    }
    const prevConnected = this.brokerConnected.peek();
    const prevAccount = this.brokerAccount.peek();
    const account = typeof p.account === 'string' ? p.account : null;
    batch(() => {
      this.brokerConnected.value = p.connected as boolean;
      this.brokerAccount.value = account;
      this.brokerStatus.value = typeof p.status === 'string' ? p.status : '';
      if (!short && account !== null && account !== prevAccount) this.sessionOrders.value = new Map();
      if (p.connected && !prevConnected) this.shortLocateRequests.value = [];
    });
    if (!short) console.log('[DIAG] connection-status:', JSON.stringify(p), prevConnected, prevAccount);
    if (p.connected && !prevConnected) this.fetchShortLocateState();
  }

  onStateUpdate(p: unknown): void {
    if (!isObj(p) || !isObj(p.state)) {
      console.warn('[store] ignored state-update of unexpected shape');
      return;
    }
    const state = p.state as TradingState;
    batch(() => {
      this.tradingState.value = state;
      // The session's orders collect every state's orders, also while no orders view is shown.
      if (Array.isArray(state.orders)) this.mergeOrders(state.orders);
      const sym = this.l2Symbol.peek();
      if (sym && Array.isArray(state.instruments)) {
        const up = sym.toUpperCase();
        const inst = state.instruments.find((i) => isObj(i) && i.symbol === up);
        if (inst && isObj(inst.additionalFields)) {
          for (const [k, v] of Object.entries(inst.additionalFields)) {
            if (k.includes('EASY_TO_BORROW')) {
              this.borrowStatus.value = v === 'true' ? 'ETB' : 'HTB';
              break;
            }
          }
        }
      }
    });
  }

  onL2ConnectionStatus(p: unknown): void {
    if (
      !isObj(p) ||
      typeof p.connected !== 'boolean' ||
      !optText(p.symbol) ||
      !optText(p.protocol) ||
      !optText(p.level) ||
      !optText(p.error)
    ) {
      console.warn('[store] ignored l2-connection-status of unexpected shape');
      return;
    }
    this.cancelPendingFrames();
    const symbol = typeof p.symbol === 'string' ? p.symbol : null;
    const protocol = typeof p.protocol === 'string' ? p.protocol : null;
    const error = typeof p.error === 'string' && p.error ? p.error : null;
    batch(() => {
      this.depthData.value = null;
      this.trades.value = [];
      this.l2Connected.value = p.connected as boolean;
      this.l2Symbol.value = symbol;
      this.l2Protocol.value = protocol;
      this.l2Error.value = error;
      if (p.connected) {
        const level = typeof p.level === 'string' ? p.level : 'l2';
        this.dataLevel.value = level;
        this.l2Status.value = error ?? (protocol ? protocol.toUpperCase() + ': ' : '') + level.toUpperCase() + ' Connected';
      } else {
        this.dataLevel.value = null;
        this.l2Status.value = error ?? (symbol ? 'L2 unavailable' : 'Disconnected');
      }
    });
    if (symbol) setPref(PREF.lastSymbol, symbol);
  }

  onDepthToggle(p: unknown): void {
    if (!isObj(p) || !optText(p.level)) {
      console.warn('[store] ignored depth-toggle of unexpected shape');
      return;
    }
    const level = typeof p.level === 'string' ? p.level : 'l2';
    const protocol = this.l2Protocol.peek();
    batch(() => {
      this.dataLevel.value = level;
      // A feed that cannot reach its source keeps saying so.
      if (this.l2Error.peek() === null)
        this.l2Status.value = (protocol ? protocol.toUpperCase() + ': ' : '') + level.toUpperCase() + ' Connected';
    });
    if (level === 'l1') this.cancelPendingFrames();
  }

  onDepthUpdate(p: unknown): void {
    if (!isObj(p)) {
      console.warn('[store] ignored depth-update of unexpected shape');
      return;
    }
    this._pendingDepth = p as DepthUpdatePayload;
    if (this._depthRaf === null) this._depthRaf = requestAnimationFrame(() => this._flushDepth());
  }

  _flushDepth(): void {
    if (this._pendingDepth) {
      this.depthData.value = this._pendingDepth;
      this._pendingDepth = null;
    }
    this._depthRaf = null;
  }

  _classifyTrade(t: TradeUpdatePayload): TradeRow {
    const d = this.depthData.peek();
    let side: TradeRow['side'] = 'neutral';
    if (d && isNum(d.best_ask) && t.price >= d.best_ask) side = 'buy';
    else if (d && isNum(d.best_bid) && t.price <= d.best_bid) side = 'sell';
    return { time: t.time, price: t.price, size: t.size, exchange: t.exchange, side };
  }

  private isTrade(t: unknown): t is TradeUpdatePayload {
    return isObj(t) && isNum(t.price);
  }

  onTradeUpdate(p: unknown): void {
    if (!this.isTrade(p)) {
      console.warn('[store] ignored trade-update of unexpected shape');
      return;
    }
    this._tradeBuf.push(this._classifyTrade(p));
    this._scheduleTrades();
  }

  onTradesBatch(p: unknown): void {
    if (!Array.isArray(p)) {
      console.warn('[store] ignored trades-batch of unexpected shape');
      return;
    }
    let bad = 0;
    for (const t of p) {
      if (this.isTrade(t)) this._tradeBuf.push(this._classifyTrade(t));
      else bad += 1;
    }
    if (bad) console.warn(`[store] ignored ${bad} trades of unexpected shape`);
    this._scheduleTrades();
  }

  _scheduleTrades(): void {
    if (this._tradeRaf === null && this._tradeBuf.length > 0) this._tradeRaf = requestAnimationFrame(() => this._flushTrades());
  }

  _flushTrades(): void {
    if (this._tradeBuf.length > 0) {
      const buf = this._tradeBuf;
      this._tradeBuf = [];
      const fresh = buf.length > MAX_TRADES ? buf.slice(buf.length - MAX_TRADES) : buf;
      fresh.reverse();
      const prev = this.trades.peek();
      this.trades.value = fresh.length >= MAX_TRADES ? fresh : fresh.concat(prev.slice(0, MAX_TRADES - fresh.length));
    }
    this._tradeRaf = null;
  }

  onCompanyInfo(p: unknown): void {
    if (p !== null && !isObj(p)) {
      console.warn('[store] ignored company-info of unexpected shape');
      return;
    }
    this.companyInfo.value = p as CompanyInfoData | null;
  }

  onDepthStatus(p: unknown): void {
    if (!optText(p)) {
      console.warn('[store] ignored depth-status of unexpected shape');
      return;
    }
    this.depthStatus.value = typeof p === 'string' && p !== '' ? p : null;
  }

  onLuldUpdate(p: unknown): void {
    if (!isObj(p) || !isNum(p.limit_up) || !isNum(p.limit_down)) {
      console.warn('[store] ignored luld-update of unexpected shape');
      return;
    }
    this.luldData.value = { limitUp: p.limit_up, limitDown: p.limit_down };
  }

  onShortLocateUpdate(p: unknown, short = false): void {
    if (!isObj(p) || typeof p.id !== 'string') {
      console.warn('[store] ignored short-locate-update of unexpected shape');
      return;
    }
    const req = p as unknown as ShortLocateRequest;
    const list = this.shortLocateRequests.peek();
    const at = list.findIndex((r) => r.id === req.id);
    this.shortLocateRequests.value = at >= 0 ? list.map((r, i) => (i === at ? req : r)) : [req, ...list];
    if (!short) {
      console.log('[DIAG] short-locate-update:', req.id, req.symbol, req.status);
      console.log('[DIAG] shortLocateRequests now:', this.shortLocateRequests.peek().length);
    }
  }

  onShortLocateDestinations(p: unknown, short = false): void {
    if (!Array.isArray(p) || !p.every((d) => typeof d === 'string')) {
      console.warn('[store] ignored short-locate-destinations of unexpected shape');
      return;
    }
    this.shortLocateDestinations.value = p as string[];
    if (!short) console.log('[DIAG] short-locate-destinations event:', JSON.stringify(p));
  }

  // ---- listener registration

  private on(event: string, handler: (payload: unknown) => void): void {
    listen(event, (e) => {
      try {
        handler(e.payload);
      } catch (err) {
        console.error(`[store] ${event} handler failed:`, err);
      }
    }).catch((err) => console.error(`listen ${event} failed:`, errorText(err)));
  }

  initListeners(withAutoReconnect = true): void {
    if (this._listenersInitialized) return;
    this._listenersInitialized = true;
    this.on('connection-status', (p) => this.onConnectionStatus(p));
    if (withAutoReconnect) this.on('auto-reconnect', () => this.onAutoReconnect());
    this.on('state-update', (p) => this.onStateUpdate(p));
    this.on('l2-connection-status', (p) => this.onL2ConnectionStatus(p));
    this.on('depth-toggle', (p) => this.onDepthToggle(p));
    this.on('depth-update', (p) => this.onDepthUpdate(p));
    this.on('trade-update', (p) => this.onTradeUpdate(p));
    this.on('trades-batch', (p) => this.onTradesBatch(p));
    this.on('company-info', (p) => this.onCompanyInfo(p));
    this.on('depth-status', (p) => this.onDepthStatus(p));
    this.on('luld-update', (p) => this.onLuldUpdate(p));
    this.on('short-locate-update', (p) => this.onShortLocateUpdate(p));
    this.on('short-locate-destinations', (p) => this.onShortLocateDestinations(p));
  }

  initLocatorListeners(): void {
    if (this._listenersInitialized) return;
    this._listenersInitialized = true;
    this.on('connection-status', (p) => this.onConnectionStatus(p, true));
    this.on('short-locate-update', (p) => this.onShortLocateUpdate(p, true));
    this.on('short-locate-destinations', (p) => this.onShortLocateDestinations(p, true));
  }
}

export const store = new AppStore();
