// Short-locate list helpers: countdown of a quote's expiry and the request order.
import type { ShortLocateRequest } from './types';

export interface Countdown {
  text: string;
  urgent: boolean;
  expired: boolean;
}

export function countdown(expiresAt: unknown, now: number): Countdown {
  const at = typeof expiresAt === 'string' && expiresAt !== '' ? Date.parse(expiresAt) : NaN;
  if (Number.isNaN(at)) return { text: '--', urgent: false, expired: false };
  const remaining = Math.floor((at - now) / 1000);
  if (remaining <= 0) return { text: 'expired', urgent: false, expired: true };
  const text = remaining >= 60 ? `${Math.floor(remaining / 60)}:${String(remaining % 60).padStart(2, '0')}` : `${remaining}s`;
  return { text, urgent: remaining <= 10, expired: false };
}

export function sortRequests(list: readonly ShortLocateRequest[]): ShortLocateRequest[] {
  return [...list].sort((a, b) => {
    if (typeof a.createdAt !== 'string' || typeof b.createdAt !== 'string') return 0;
    return a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0;
  });
}

// Built once: toLocaleTimeString would build a formatter at every call (slow in the window's engine).
const clockFormat = new Intl.DateTimeFormat('en-US', { hour12: false, hour: '2-digit', minute: '2-digit', second: '2-digit' });

export function clockText(createdAt: unknown): string {
  if (typeof createdAt !== 'string' || createdAt === '') return '--';
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return '--';
  return clockFormat.format(d);
}
