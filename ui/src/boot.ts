// Runs before the main script is even fetched (a small classic script, first in the page): the main
// page's first request reaches the core while the rest of the page loads and builds itself. The
// main script picks the answer up (early.ts). Panels ask nothing at start.
import { hasBridge } from './bridge';

const view = new URLSearchParams(window.location.search).get('view');
if (hasBridge() && view !== 'detached' && view !== 'locator') {
  const first = window.__VARNEL__!.invoke('get_config');
  // The main script may take the promise only after it has failed: its failure is handled here, so
  // it never counts as unhandled (a failure leaves the broker label as it is).
  first.catch(() => {});
  window.__VARNEL_FIRST_CONFIG__ = first;
}
