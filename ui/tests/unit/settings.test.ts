import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readConfigAnswer, readHotkeysAnswer, readL2Answer, readOrderSettingsAnswer } from '../../src/settings';

const config = {
  broker_type: 'ibkr', base_url: 'u', username: 'n', password: '', gateway_address: 'g', client_id: 7, account_id: 'a',
  allow_live: true, auto_connect_broker: false, auto_reconnect: true, debug_log_file: './x.log',
};
const l2 = {
  remote: 'r', api_key: '', protocol: 'ws', quic_url: 'q', tunnel_quic_url: 't', tunnel_ibkr_host: 'h', broker_tunnel: true,
  luld_enabled: false, depth: 15, market_data_source: 'broker',
};
const orders = {
  default_order_type: 'limit', default_quantity: 1, default_tif: 'DAY', default_price_offset: 0, close_order_type: 'limit', close_price_offset: 0.05,
};

test('settings answers: taken whole, kept as they came, refused with the fields that are wrong', () => {
  const cases: [string, unknown, unknown][] = [
    ['config as it came', readConfigAnswer({ ...config, theme: 'dark' }), { ok: { ...config, theme: 'dark' } }],
    ['theme null stays null', readConfigAnswer({ ...config, theme: null }), { ok: { ...config, theme: null } }],
    ['theme absent stays absent', readConfigAnswer(config), { ok: config }],
    ['the documented defaults', readConfigAnswer({ ...config, broker_type: undefined, debug_log_file: undefined, client_id: null }),
      { ok: { ...config, broker_type: 'dxtrade', debug_log_file: './varnel2-debug.log', client_id: null } }],
    ['config of the wrong types', readConfigAnswer({ ...config, allow_live: 'yes', username: undefined, client_id: 1.5, theme: 3 }),
      { wrong: 'unexpected answer to get_config (username, allow_live, client_id, theme)' }],
    ['config not an object', readConfigAnswer(null), { wrong: 'unexpected answer to get_config (not an object)' }],
    ['market data as it came', readL2Answer(l2), { ok: l2 }],
    ['market data lacking a flag', readL2Answer({ ...l2, broker_tunnel: undefined }), { wrong: 'unexpected answer to get_l2_settings (broker_tunnel)' }],
    ['order settings', readOrderSettingsAnswer(orders), { ok: orders }],
    ['order settings lacking one', readOrderSettingsAnswer({ ...orders, close_price_offset: null }),
      { wrong: 'unexpected answer to get_order_settings (close_price_offset)' }],
    ['hotkeys', readHotkeysAnswer([{ key: '!', action: 'limit_buy', quantity: 1 }, { key: 'x', action: 'toggle_debug', price_offset: null }]),
      { ok: [{ key: '!', action: 'limit_buy', quantity: 1 }, { key: 'x', action: 'toggle_debug', price_offset: null }] }],
    ['hotkeys with a bad binding', readHotkeysAnswer([{ key: '!', action: 'limit_buy' }, { key: 5, action: 'connect' }]),
      { wrong: 'unexpected answer to get_hotkeys (binding 2: key)' }],
    ['hotkeys not a list', readHotkeysAnswer({}), { wrong: 'unexpected answer to get_hotkeys (not a list)' }],
  ];
  for (const [name, got, want] of cases) assert.deepEqual(got, want, name);
});
