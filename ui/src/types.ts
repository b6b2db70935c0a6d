// The shapes of what the core sends (snake_case payloads, camelCase broker records). Only the fields
// the interface reads are typed; every field the core may leave out is optional.

export interface Account {
  id: string;
  accountCode?: string | null;
  paperMoney?: boolean | null;
}

export interface AccountMetrics {
  [key: string]: number | null | undefined;
}

export interface Position {
  uid?: string | null;
  accountId?: string | null;
  positionKey?: { instrumentId?: unknown; positionCode?: string | null } | null;
  quantity?: number | null;
  cost?: number | null;
  costBasis?: number | null;
  openCost?: number | null;
  symbol?: string | null;
}

export interface Instrument {
  id?: unknown;
  symbol?: string | null;
  description?: string | null;
  priceIncrement?: number | null;
  additionalFields?: Record<string, string> | null;
}

export interface PriceQuote {
  symbol?: string;
  bid?: number | null;
  ask?: number | null;
  last?: number | null;
}

export interface OrderLeg {
  positionEffect?: string | null;
  [key: string]: unknown;
}

export interface Order {
  orderId?: string | number | null;
  orderChainId?: string | number | null;
  instrument?: string | null;
  side?: string | null;
  type?: string | null;
  status?: string | null;
  tif?: string | null;
  issueTime?: string | null;
  transactionTime?: string | null;
  rejectReason?: string | null;
  version?: number | null;
  finalStatus?: boolean | null;
  quantity?: number | null;
  limitPrice?: number | null;
  averagePrice?: number | null;
  filledQuantity?: number | null;
  legs?: OrderLeg[] | null;
  [key: string]: unknown;
}

export interface ShortLocateQuote {
  availableQuantity?: number;
  ratePerShare?: number;
  totalCost?: number;
  expiresAt?: string;
}

export interface ShortLocateRequest {
  id: string;
  symbol?: string;
  requestedQuantity?: number;
  destination?: string;
  status?: string;
  quote?: ShortLocateQuote | null;
  createdAt?: string;
}

export interface TradingState {
  current_account?: Account | null;
  accounts?: Account[];
  metrics?: AccountMetrics | null;
  positions?: Position[];
  orders?: Order[];
  instruments?: Instrument[];
  prices?: Record<string, PriceQuote>;
  connected?: boolean;
  status?: string;
  short_locate_requests?: ShortLocateRequest[];
}

export type ExchangeSize = [string, number];

export interface AggregatedLevel {
  price: number;
  total_size: number;
  exchanges?: ExchangeSize[] | null;
}

export interface DepthUpdatePayload {
  symbol?: string;
  bids?: AggregatedLevel[];
  asks?: AggregatedLevel[];
  spread?: number | null;
  best_bid?: number | null;
  best_ask?: number | null;
  update_count?: number;
  pressure?: number;
  pressure_z?: number | null;
  [key: string]: unknown;
}

export interface TradeUpdatePayload {
  time: string;
  price: number;
  size: number;
  exchange: string;
}

export type TradeSide = 'buy' | 'sell' | 'neutral';
export interface TradeRow extends TradeUpdatePayload {
  side: TradeSide;
}

export interface CompanyInfoData {
  [key: string]: unknown;
}

export interface HotkeyBinding {
  key: string;
  action: string;
  quantity?: number | null;
  price_offset?: number | null;
}

export interface ConfigPayload {
  broker_type: string;
  base_url: string;
  username: string;
  password: string;
  gateway_address: string;
  client_id: number | null;
  account_id: string;
  allow_live: boolean;
  // Optional in the file: absent or null when none is set, and written back the same way.
  theme?: string | null;
  auto_connect_broker: boolean;
  auto_reconnect: boolean;
  debug_log_file: string;
}

export interface L2SettingsPayload {
  remote: string;
  api_key: string;
  protocol: string;
  quic_url: string;
  tunnel_quic_url: string;
  tunnel_ibkr_host: string;
  broker_tunnel: boolean;
  luld_enabled: boolean;
  depth: number;
  market_data_source: string;
}

export interface L2SettingsArgs {
  remote: string;
  apiKey: string;
  protocol: string;
  quicUrl: string;
  tunnelQuicUrl: string;
  tunnelIbkrHost: string;
  brokerTunnel: boolean;
  luldEnabled: boolean;
  marketDataSource: string;
}

export interface UiSettingsPayload {
  splash_timeout_secs: number;
  theme?: string | null;
  auto_connect_broker: boolean;
}

export interface OrderSettingsPayload {
  default_order_type: string;
  default_quantity: number;
  default_tif: string;
  default_price_offset: number;
  close_order_type: string;
  close_price_offset: number;
}

export interface ToggleDebugResult {
  enabled: boolean;
  log_file: string;
}

export interface SymbolSearchResult {
  symbol: string;
  description?: string | null;
  borrow_status?: string | null;
}
