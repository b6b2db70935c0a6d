import assert from 'node:assert/strict';
import { test } from 'node:test';
import { BUILTIN_BINDINGS, buildTable, displayKey, hotkeyLabel, isAppAction, keyText, normalizeKey } from '../../src/hotkeys';

test('key texts from key events', () => {
  const cases: [Parameters<typeof keyText>[0], string][] = [
    [{ key: 'a' }, 'a'],
    [{ key: 'C', shiftKey: true }, 'Shift+C'],
    [{ key: 'C' }, 'C'], // caps lock, no Shift
    [{ key: '!', shiftKey: true }, '!'],
    [{ key: '!', shiftKey: true, ctrlKey: true }, 'Ctrl+!'],
    [{ key: 'Enter', shiftKey: true }, 'Enter'],
    [{ key: '1', altKey: true }, 'Alt+1'],
    [{ key: 'D', shiftKey: true, ctrlKey: true, altKey: true }, 'Ctrl+Alt+Shift+D'],
  ];
  for (const [e, want] of cases) assert.equal(keyText(e), want);
});

test('normalizeKey and displayKey', () => {
  const norm: [string, string][] = [
    ['Shift+1', '!'],
    ['Shift+!', '!'],
    ['!', '!'],
    ['Ctrl+Shift+1', 'Ctrl+!'],
    ['Shift+?', '?'],
    ['Shift+C', 'Shift+C'],
    ['Shift++', 'Shift++'],
    ['Alt+1', 'Alt+1'],
    ['Shift+/', '?'],
  ];
  for (const [k, want] of norm) assert.equal(normalizeKey(k), want, k);
  const disp: [string, string][] = [
    ['!', 'Shift+!'],
    ['Ctrl+!', 'Ctrl+Shift+!'],
    ['Shift+C', 'Shift+C'],
    ['a', 'a'],
    ['?', 'Shift+?'],
  ];
  for (const [k, want] of disp) assert.equal(displayKey(k), want, k);
});

test('labels', () => {
  assert.equal(hotkeyLabel({ key: '!', action: 'limit_buy', quantity: 2, price_offset: 0.05 }), 'Limit Buy (2, +0.05)');
  assert.equal(hotkeyLabel({ key: 'x', action: 'limit_sell', quantity: 1, price_offset: -0.1 }), 'Limit Sell (1, -0.1)');
  assert.equal(hotkeyLabel({ key: 'x', action: 'close_half', price_offset: 0 }), 'Close Half');
  assert.equal(hotkeyLabel({ key: 'Shift+D', action: 'toggle_debug' }), 'toggle_debug');
  assert.equal(hotkeyLabel({ key: 'y', action: 'fill_half_bp' }), '50% BP Fill');
  assert.equal(isAppAction('connect'), true);
  assert.equal(isAppAction('toggle_debug'), false);
  assert.equal(isAppAction('limit_buy'), false);
});

test('binding table: built-ins first, configured keys normalised, replaced in place, bad entries skipped', () => {
  const t = buildTable([
    { key: 'Shift+1', action: 'limit_buy', quantity: 1 },
    { key: 'c', action: 'market_buy' },
    { key: '!', action: 'limit_sell', quantity: 3 },
    { key: '', action: 'refresh' },
    { action: 'refresh' },
    { key: 'z' },
    null,
    'junk',
    { key: 'Shift++', action: 'limit_buy' },
  ]);
  const keys = [...t.keys()];
  assert.deepEqual(keys.slice(0, BUILTIN_BINDINGS.length), BUILTIN_BINDINGS.map((b) => b.key));
  assert.equal(t.get('c')?.action, 'market_buy');
  assert.deepEqual(t.get('!'), { key: '!', action: 'limit_sell', quantity: 3 });
  assert.equal(keys.indexOf('!'), BUILTIN_BINDINGS.length);
  assert.equal(t.has('Shift++'), true);
  assert.equal(t.has('+'), false);
  assert.equal(t.size, BUILTIN_BINDINGS.length + 2);
});
