// Readers of the settings answers the dialog edits and writes back. A save sends the whole record, so
// the dialog takes an answer only when every value it will send is there with its type: anything
// else is a wrong answer, and the tab that shows it cannot be saved. Values the core may leave out
// stay left out (or take the default the dialog documents), and nothing is normalised on the way.
import type { ConfigPayload, HotkeyBinding, L2SettingsPayload, OrderSettingsPayload } from './types';

// The record, or the reason it was refused.
export type Read<T> = { ok: T } | { wrong: string };

type Obj = Record<string, unknown>;
const isObj = (x: unknown): x is Obj => typeof x === 'object' && x !== null && !Array.isArray(x);
const isText = (x: unknown): x is string => typeof x === 'string';
const isBool = (x: unknown): x is boolean => typeof x === 'boolean';
const isNum = (x: unknown): x is number => typeof x === 'number' && Number.isFinite(x);
const absent = (x: unknown) => x === undefined || x === null;

// Field checks: each names the fields that are missing or of the wrong type.
function check(v: Obj, rules: [string[], (x: unknown) => boolean][]): string | null {
  const bad: string[] = [];
  for (const [names, ok] of rules) for (const n of names) if (!ok(v[n])) bad.push(n);
  return bad.length ? bad.join(', ') : null;
}

const wrong = (what: string, detail: string): { wrong: string } => ({ wrong: `unexpected answer to ${what} (${detail})` });

export function readConfigAnswer(x: unknown): Read<ConfigPayload> {
  if (!isObj(x)) return wrong('get_config', 'not an object');
  const bad = check(x, [
    [['base_url', 'username', 'password', 'gateway_address', 'account_id'], isText],
    [['allow_live', 'auto_connect_broker', 'auto_reconnect'], isBool],
    [['broker_type', 'debug_log_file'], (v) => v === undefined || isText(v)],
    [['client_id'], (v) => absent(v) || (isNum(v) && Number.isInteger(v))],
    [['theme'], (v) => absent(v) || isText(v)],
  ]);
  if (bad) return wrong('get_config', bad);
  const c: ConfigPayload = {
    broker_type: isText(x.broker_type) ? x.broker_type : 'dxtrade',
    base_url: x.base_url as string,
    username: x.username as string,
    password: x.password as string,
    gateway_address: x.gateway_address as string,
    client_id: isNum(x.client_id) ? x.client_id : null,
    account_id: x.account_id as string,
    allow_live: x.allow_live as boolean,
    auto_connect_broker: x.auto_connect_broker as boolean,
    auto_reconnect: x.auto_reconnect as boolean,
    debug_log_file: isText(x.debug_log_file) ? x.debug_log_file : './varnel2-debug.log',
  };
  // The theme goes back as it came: a text, null, or not at all.
  if ('theme' in x && x.theme !== undefined) c.theme = x.theme as string | null;
  return { ok: c };
}

export function readL2Answer(x: unknown): Read<L2SettingsPayload> {
  if (!isObj(x)) return wrong('get_l2_settings', 'not an object');
  const bad = check(x, [
    [['remote', 'api_key', 'quic_url', 'tunnel_quic_url', 'tunnel_ibkr_host'], isText],
    [['broker_tunnel', 'luld_enabled'], isBool],
    [['protocol', 'market_data_source'], (v) => absent(v) || isText(v)],
  ]);
  if (bad) return wrong('get_l2_settings', bad);
  return {
    ok: {
      remote: x.remote as string,
      api_key: x.api_key as string,
      protocol: isText(x.protocol) ? x.protocol : 'quic',
      quic_url: x.quic_url as string,
      tunnel_quic_url: x.tunnel_quic_url as string,
      tunnel_ibkr_host: x.tunnel_ibkr_host as string,
      broker_tunnel: x.broker_tunnel as boolean,
      luld_enabled: x.luld_enabled as boolean,
      depth: isNum(x.depth) ? x.depth : 10,
      market_data_source: isText(x.market_data_source) ? x.market_data_source : 'ibkr',
    },
  };
}

export function readOrderSettingsAnswer(x: unknown): Read<OrderSettingsPayload> {
  if (!isObj(x)) return wrong('get_order_settings', 'not an object');
  const bad = check(x, [
    [['default_order_type', 'default_tif', 'close_order_type'], isText],
    [['default_quantity', 'default_price_offset', 'close_price_offset'], isNum],
  ]);
  if (bad) return wrong('get_order_settings', bad);
  return {
    ok: {
      default_order_type: x.default_order_type as string,
      default_quantity: x.default_quantity as number,
      default_tif: x.default_tif as string,
      default_price_offset: x.default_price_offset as number,
      close_order_type: x.close_order_type as string,
      close_price_offset: x.close_price_offset as number,
    },
  };
}

export function readHotkeysAnswer(x: unknown): Read<HotkeyBinding[]> {
  if (!Array.isArray(x)) return wrong('get_hotkeys', 'not a list');
  const optNum = (v: unknown) => absent(v) || isNum(v);
  for (let i = 0; i < x.length; i++) {
    const b = x[i];
    if (!isObj(b)) return wrong('get_hotkeys', `binding ${i + 1} is not an object`);
    const bad = check(b, [[['key', 'action'], isText], [['quantity', 'price_offset'], optNum]]);
    if (bad) return wrong('get_hotkeys', `binding ${i + 1}: ${bad}`);
  }
  return { ok: x as HotkeyBinding[] };
}
