// Number and exchange formats shared by every view.

const isNum = (x: unknown): x is number => typeof x === 'number' && Number.isFinite(x);

export function fmtPrice(x: number | null | undefined): string {
  return isNum(x) ? x.toFixed(2) : '--';
}

export function fmtSize(x: number | null | undefined): string {
  if (!isNum(x) || x === 0) return '--';
  const a = Math.abs(x);
  if (a >= 1_000_000) return (x / 1_000_000).toFixed(2) + 'M';
  if (a >= 1_000) return (x / 1_000).toFixed(1) + 'K';
  return x.toFixed(0);
}

export function fmtSigned(x: number): string {
  return (x >= 0 ? '+' : '') + x.toFixed(2);
}

export function fmtSignedOrDash(x: number | null | undefined): string {
  return isNum(x) ? fmtSigned(x) : '--';
}

export function fmtQty(x: number | null | undefined): string {
  if (!isNum(x)) return '--';
  return Number.isInteger(x) ? x.toFixed(0) : x.toFixed(2);
}

const EXCHANGES: Record<string, string> = {
  D: 'ADF', Y: 'BYX', Z: 'BZX', Q: 'NASDAQ', T: 'NASDAQ', N: 'NYSE', P: 'ARCA', K: 'EDGX', J: 'EDGA',
  M: 'CHX', X: 'PSX', V: 'IEX', B: 'BX', C: 'NSX', H: 'MIAX', I: 'ISE', L: 'LTSE', W: 'CBOE',
};

export function exchangeName(code: string): string {
  return Object.prototype.hasOwnProperty.call(EXCHANGES, code) ? EXCHANGES[code] : code;
}

function decimalsOf(step: number): number {
  const text = step.toExponential();
  const [mantissa, exp] = text.split('e');
  const frac = (mantissa.split('.')[1] ?? '').length;
  return Math.min(12, Math.max(0, frac - Number(exp)));
}

// A limit price on the instrument's tick grid: the nearest multiple of its price increment, or of a
// cent (0.0001 below $1) when none is known. Also removes binary noise (10.05 - 0.02).
export function roundPrice(price: number, increment?: number | null): number {
  const step = isNum(increment) && increment > 0 ? increment : Math.abs(price) < 1 ? 0.0001 : 0.01;
  const steps = Math.round(price / step);
  return Number((steps * step).toFixed(decimalsOf(step)));
}
