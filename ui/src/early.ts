// The main page's first request goes out as soon as the page's script starts, before the store and
// the views are built and the first frame is drawn, so that the core answers while the page builds
// itself. main.tsx imports this module first.
import { hasBridge } from './bridge';
import { getConfig } from './commands';
import type { ConfigPayload } from './types';

const view = new URLSearchParams(window.location.search).get('view');
export const firstConfig: Promise<ConfigPayload> | null =
  hasBridge() && view !== 'detached' && view !== 'locator' ? getConfig() : null;
