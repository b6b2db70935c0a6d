// The interface's preferences in the web view's local storage (shared by all windows). Storage that
// cannot be read or written behaves as empty: a preference is a convenience, never a failure.
export function getPref(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function setPref(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* storage full or refused: the preference is simply not kept */
  }
}

export const PREF = {
  layout: 'varnel2-layout',
  compact: 'varnel2-compact',
  aot: 'varnel2-aot',
  windowGeo: 'varnel2-window-geo',
  lastSymbol: 'varnel2-last-symbol',
  showExchanges: 'varnel2-show-exchanges',
  showPriceColors: 'varnel2-show-price-colors',
  l2Stats: 'varnel2-l2-stats',
} as const;
