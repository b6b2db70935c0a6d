import assert from 'node:assert/strict';
import { test } from 'node:test';
import { exchangeName, fmtPrice, fmtQty, fmtSigned, fmtSignedOrDash, fmtSize, roundPrice } from '../../src/format';

test('display formats', () => {
  const cases: [string, string][] = [
    [fmtPrice(10), '10.00'],
    [fmtPrice(null), '--'],
    [fmtPrice(undefined), '--'],
    [fmtSize(1_250_000), '1.25M'],
    [fmtSize(1_500), '1.5K'],
    [fmtSize(999), '999'],
    [fmtSize(0), '--'],
    [fmtSize(null), '--'],
    [fmtSigned(0), '+0.00'],
    [fmtSigned(1.5), '+1.50'],
    [fmtSigned(-2), '-2.00'],
    [fmtSignedOrDash(null), '--'],
    [fmtSignedOrDash(3), '+3.00'],
    [fmtQty(100), '100'],
    [fmtQty(0.5), '0.50'],
    [fmtQty(undefined), '--'],
    [exchangeName('Q'), 'NASDAQ'],
    [exchangeName('T'), 'NASDAQ'],
    [exchangeName('W'), 'CBOE'],
    [exchangeName('ARCA'), 'ARCA'],
    [exchangeName('toString'), 'toString'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('limit prices land on the tick grid without binary noise', () => {
  const cases: [number, number | null | undefined, number][] = [
    [10.05 - 0.02, null, 10.03],
    [10.0 + 0.02, undefined, 10.02],
    [10.004, null, 10.0],
    [10.006, null, 10.01],
    [0.51234, null, 0.5123],
    [0.99996, null, 1.0],
    [10.07, 0.05, 10.05],
    [10.08, 0.05, 10.1],
    [100.3, 0.25, 100.25],
    [5.123456, 0.001, 5.123],
    [9.95, 0, 9.95],
    [9.95, -1, 9.95],
  ];
  for (const [price, inc, want] of cases) assert.equal(roundPrice(price, inc), want, `${price} step ${inc}`);
});
