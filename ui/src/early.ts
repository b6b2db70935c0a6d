// The main page's first request: sent by the page's first script (boot.ts) before this one was even
// fetched, or else as soon as this script starts, before the store and the views are built and the
// first frame is drawn, so that the core answers while the page builds itself. main.tsx imports this
// module first.
import { hasBridge } from './bridge';
import { getConfig } from './commands';
import type { ConfigPayload } from './types';

const view = new URLSearchParams(window.location.search).get('view');
const mainView = hasBridge() && view !== 'detached' && view !== 'locator';
export const firstConfig: Promise<ConfigPayload> | null = mainView
  ? ((window.__VARNEL_FIRST_CONFIG__ as Promise<ConfigPayload> | undefined) ?? getConfig())
  : null;
