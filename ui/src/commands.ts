// One wrapper per core command: the command's name and exactly its argument object. Answers are
// passed through untouched; a failure rejects with the core's error text.
import { invoke } from './bridge';
import type {
  ConfigPayload, HotkeyBinding, L2SettingsArgs, L2SettingsPayload, Order, OrderSettingsPayload,
  ShortLocateRequest, SymbolSearchResult, ToggleDebugResult, TradingState, UiSettingsPayload,
} from './types';

export type Side = 'BUY' | 'SELL';
export type OrderType = 'LIMIT' | 'MARKET' | 'STOP_MARKET' | 'STOP_LIMIT';
export type Tif = 'DAY' | 'GTC' | 'GTX';

export interface PlaceOrderArgs {
  symbol: string;
  side: Side;
  orderType: OrderType;
  quantity: number;
  price?: number | null;
  stopPrice?: number | null;
  tif: Tif;
}

export interface TradingStateAnswer {
  connected: boolean;
  account: string | null;
  state: TradingState | null;
}

export const connectBroker = () => invoke<null>('connect_broker');
export const disconnectBroker = () => invoke<null>('disconnect_broker');
export const switchAccount = (accountId: string) => invoke<null>('switch_account', { accountId });
export const getTradingState = () => invoke<TradingStateAnswer>('get_trading_state');
export const refresh = () => invoke<null>('refresh');
export const placeOrder = (args: PlaceOrderArgs) => invoke<null>('place_order', { ...args });
export const cancelOrder = (orderChainId: string) => invoke<null>('cancel_order', { orderChainId });
export const closeSymbolPosition = (symbol: string, fraction: number, price: number | null) =>
  invoke<null>('close_symbol_position', { symbol, fraction, price });
export const searchSymbol = (query: string) => invoke<SymbolSearchResult>('search_symbol', { query });
export const getSessionOrders = () => invoke<Order[]>('get_session_orders');
export const getShortLocateDestinations = () => invoke<string[]>('get_short_locate_destinations');
export const getShortLocateRequests = () => invoke<ShortLocateRequest[]>('get_short_locate_requests');
export const requestShortLocate = (symbol: string, quantity: number, destination: string) =>
  invoke<null>('request_short_locate', { symbol, quantity: Math.round(quantity), destination });
export const acceptShortLocate = (locateId: string) => invoke<null>('accept_short_locate', { locateId });
export const declineShortLocate = (locateId: string) => invoke<null>('decline_short_locate', { locateId });
export const diagLog = (msg: string): Promise<null> =>
  invoke<null>('diag_log', { msg }).catch(() => null);
export const connectSymbol = (symbol: string) => invoke<null>('connect_symbol', { symbol });
export const connectL1 = (symbol: string) => invoke<null>('connect_l1', { symbol });
export const setL2Depth = (depth: number) => invoke<null>('set_l2_depth', { depth });
export const toggleDepthOn = () => invoke<null>('toggle_depth_on');
export const toggleDepthOff = () => invoke<null>('toggle_depth_off');
export const getConfig = () => invoke<ConfigPayload>('get_config');
export const saveConfig = (config: ConfigPayload) => invoke<null>('save_config', { config });
export const getL2Settings = () => invoke<L2SettingsPayload>('get_l2_settings');
export const saveL2Settings = (s: L2SettingsArgs) =>
  invoke<null>('save_l2_settings', {
    remote: s.remote, apiKey: s.apiKey, protocol: s.protocol, quicUrl: s.quicUrl, tunnelQuicUrl: s.tunnelQuicUrl,
    tunnelIbkrHost: s.tunnelIbkrHost, brokerTunnel: s.brokerTunnel, luldEnabled: s.luldEnabled,
    marketDataSource: s.marketDataSource,
  });
export const getHotkeys = () => invoke<HotkeyBinding[]>('get_hotkeys');
export const saveHotkeys = (hotkeys: HotkeyBinding[]) => invoke<null>('save_hotkeys', { hotkeys });
export const getUiSettings = () => invoke<UiSettingsPayload>('get_ui_settings');
export const getOrderSettings = () => invoke<OrderSettingsPayload>('get_order_settings');
export const saveOrderSettings = (settings: OrderSettingsPayload) => invoke<null>('save_order_settings', { settings });
export const closeWindow = () => invoke<null>('close_window');
export const getVersion = () => invoke<string>('get_version');
export const openDetachedPanel = (alwaysOnTop: boolean) => invoke<null>('open_detached_panel', { alwaysOnTop });
export const closeDetachedPanel = () => invoke<null>('close_detached_panel');
export const openLocatorPanel = (alwaysOnTop: boolean) => invoke<null>('open_locator_panel', { alwaysOnTop });
export const closeLocatorPanel = () => invoke<null>('close_locator_panel');
export const toggleDebug = () => invoke<ToggleDebugResult>('toggle_debug');

// Error texts arrive as strings from the shell; anything else is turned into one.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
