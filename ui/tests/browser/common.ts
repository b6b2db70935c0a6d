// Shared steps of the main-window tests.
import type { BrowserContext } from 'playwright-core';
import type { Answer, FakeOptions, Harness, Win } from '../harness';

export const CONNECTED = { connected: true, account: 'ACC1', status: 'dxTrade: Connected' };

export async function startupDone(w: Win): Promise<void> {
  await w.waitFor(async () => (await w.calls('get_order_settings')).length > 0, 'the start-up to finish');
}

// Opens the main window, waits for its start-up and dismisses the hotkey sheet with a key.
export async function openMain(h: Harness, opts: FakeOptions & { clock?: boolean; context?: BrowserContext } = {}): Promise<Win> {
  const w = await h.open(null, opts);
  await startupDone(w);
  await w.page.keyboard.press('Shift');
  if (w.clock) await w.page.clock.runFor(300);
  await w.waitFor(async () => (await w.count('.hotkey-splash')) === 0, 'the sheet to go');
  return w;
}

export function answers(extra: Record<string, Answer>): Record<string, Answer> {
  return extra;
}

// Connected, symbol ABC on Level 2 with a drawn book.
export async function tradingReady(w: Win, book = { best_bid: 10.0, best_ask: 10.05 }): Promise<void> {
  await w.emit('connection-status', CONNECTED);
  await w.emit('l2-connection-status', { connected: true, symbol: 'ABC', protocol: 'ws', level: 'l2' });
  await w.emit('depth-update', { symbol: 'ABC', bids: [], asks: [], update_count: 3, ...book });
  await w.settle(2);
}

export const store = (w: Win, field: string) =>
  w.page.evaluate((f) => (window as any).__VARNEL_UI__.store[f].value, field);
