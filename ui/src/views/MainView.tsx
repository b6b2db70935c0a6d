// The main window: toolbar, metrics, ticket, the panes of the chosen layout, status bar, settings
// dialog and hotkey sheet; its preferences, panel windows, geometry and start-up.
import { useEffect, useRef, useState } from 'preact/hooks';
import { currentWindow, listen, type Unlisten } from '../bridge';
import * as cmd from '../commands';
import { errorText } from '../commands';
import { closePrice, closeSettings, handleKeyDown, loadHotkeys, setMainActions } from '../hotkeys';
import { getPref, PREF, setPref } from '../prefs';
import { setTimedText, store } from '../store';
import { HotkeySplash } from './HotkeySplash';
import { ResizeHandle } from './ResizeHandle';
import { StatusBar } from './StatusBar';
import { L2Panel, L2Stats } from './L2Panel';
import { OrderBar } from './OrderBar';
import { OrdersPanel } from './OrdersPanel';
import { PositionsPanel } from './PositionsPanel';
import { SettingsModal } from './SettingsModal';
import { TimeSales } from './TimeSales';
import { MetricsBar, Toolbar } from './Toolbar';

export type Layout = 'compact' | 'standard' | 'wide';
const LAYOUTS: readonly Layout[] = ['compact', 'standard', 'wide'];
export const GEOMETRY_SAVE_MS = 500;

export function initialLayout(): Layout {
  const stored = getPref(PREF.layout);
  if (stored && (LAYOUTS as readonly string[]).includes(stored)) return stored as Layout;
  return getPref(PREF.compact) === 'true' ? 'compact' : 'standard';
}

export function nextLayout(l: Layout): Layout {
  return l === 'compact' ? 'standard' : l === 'standard' ? 'wide' : 'compact';
}

// Pane sizes: initial, minimum, maximum.
export const PANES = {
  tsHeight: [400, 100, 800],
  positionsHeight: [160, 60, 500],
  rightWidth: [380, 280, 800],
  innerPositionsHeight: [80, 40, 300],
  wideBottomHeight: [180, 80, 400],
  wideTsWidth: [380, 200, 600],
} as const;
type PaneName = keyof typeof PANES;

const clamp = (name: PaneName, v: number) => Math.min(PANES[name][2], Math.max(PANES[name][1], v));
// Failed closes, cancels and account switches of the main window go to the status bar for 8 s.
const showError = (text: string) => setTimedText(store.orderError, text, 8000);
const logFailure = (what: string) => (e: unknown) => console.error(`${what} failed:`, errorText(e));

async function restoreGeometry(): Promise<void> {
  const text = getPref(PREF.windowGeo);
  if (!text) return;
  let geo: unknown;
  try {
    geo = JSON.parse(text);
  } catch {
    return;
  }
  if (typeof geo !== 'object' || geo === null) return;
  const { width, height, x, y } = geo as Record<string, unknown>;
  const w = currentWindow();
  try {
    if (typeof width === 'number' && typeof height === 'number' && width > 0 && height > 0) {
      await w.setSize({ width, height });
    }
    if (typeof x === 'number' && typeof y === 'number') await w.setPosition({ x, y });
  } catch {
    /* the shell refused: keep its placement */
  }
}

function Panes(props: {
  layout: Layout;
  ordersVisible: boolean;
  detachedOpen: boolean;
  depthOnTop: boolean;
  onSwap: () => void;
  size: Record<PaneName, number>;
  drag: (name: PaneName, sign: 1 | -1) => { onstart: () => void; onresize: (d: number) => void };
}) {
  const { layout, ordersVisible, detachedOpen, depthOnTop, size, drag } = props;
  // Keyed: a swap moves the two panes instead of building them afresh.
  const depthGroup = (
    <div class="l2-pane" key="depth">
      <L2Stats />
      <L2Panel />
    </div>
  );
  const tsStack = () => {
    const ts = (
      <div key="ts" class={depthOnTop ? 'ts-pane' : 'ts-pane-top'} style={{ height: `${size.tsHeight}px` }}>
        <TimeSales />
      </div>
    );
    const divider = (
      <div class="pane-divider" key="divider">
        <ResizeHandle direction="vertical" {...drag('tsHeight', depthOnTop ? -1 : 1)} />
        <button class="swap-btn" title="Swap panes" onClick={props.onSwap}>
          {'\u21C5'}
        </button>
      </div>
    );
    return depthOnTop ? [depthGroup, divider, ts] : [ts, divider, depthGroup];
  };
  const innerBook = (
    <>
      <div class="inner-positions" style={{ height: `${size.innerPositionsHeight}px` }}>
        <PositionsPanel getClosePrice={closePrice} onError={showError} />
      </div>
      <ResizeHandle direction="vertical" {...drag('innerPositionsHeight', 1)} />
      <div class="inner-orders">
        <OrdersPanel onError={showError} />
      </div>
    </>
  );

  if (layout === 'compact') {
    return (
      <div class="panels compact-panels">
        {tsStack()}
        {ordersVisible && !detachedOpen && (
          <>
            <ResizeHandle direction="vertical" {...drag('positionsHeight', -1)} />
            <div class="compact-book" style={{ height: `${size.positionsHeight}px` }}>
              {innerBook}
            </div>
          </>
        )}
      </div>
    );
  }
  if (detachedOpen || layout === 'wide') {
    return (
      <div class="panels wide-panels">
        <div class="wide-top">
          {depthGroup}
          <ResizeHandle direction="horizontal" {...drag('wideTsWidth', -1)} />
          <div class="wide-ts" style={{ width: `${size.wideTsWidth}px` }}>
            <TimeSales />
          </div>
        </div>
        {layout === 'wide' && !detachedOpen && ordersVisible && (
          <>
            <ResizeHandle direction="vertical" {...drag('wideBottomHeight', -1)} />
            <div class="wide-bottom" style={{ height: `${size.wideBottomHeight}px` }}>
              {innerBook}
            </div>
          </>
        )}
      </div>
    );
  }
  return (
    <div class="panels">
      {ordersVisible && (
        <>
          <div class="left-panel">
            <div class="positions-pane" style={{ height: `${size.positionsHeight}px` }}>
              <PositionsPanel getClosePrice={closePrice} onError={showError} />
            </div>
            <ResizeHandle direction="vertical" {...drag('positionsHeight', 1)} />
            <div class="orders-pane">
              <OrdersPanel onError={showError} />
            </div>
          </div>
          <ResizeHandle direction="horizontal" {...drag('rightWidth', -1)} />
        </>
      )}
      <div class="right-panel" style={ordersVisible ? { width: `${size.rightWidth}px` } : { flex: '1 1 auto' }}>
        {tsStack()}
      </div>
    </div>
  );
}

export function MainView() {
  const [layout, setLayout] = useState<Layout>(initialLayout);
  const [alwaysOnTop, setAlwaysOnTop] = useState(() => getPref(PREF.aot) === 'true');
  const [ordersVisible, setOrdersVisible] = useState(false);
  const [depthOnTop, setDepthOnTop] = useState(true);
  const [detachedOpen, setDetachedOpen] = useState(false);
  const [locatorOpen, setLocatorOpen] = useState(false);
  const [splashVisible, setSplashVisible] = useState(true);
  const [splashTimeout, setSplashTimeout] = useState<number | null>(null);
  const [size, setSize] = useState<Record<PaneName, number>>(() => {
    const s = {} as Record<PaneName, number>;
    for (const k of Object.keys(PANES) as PaneName[]) s[k] = PANES[k][0];
    return s;
  });

  // The latest state for the key actions, which outlive a render.
  const live = useRef({ layout, alwaysOnTop, detachedOpen, locatorOpen, splashVisible });
  live.current = { layout, alwaysOnTop, detachedOpen, locatorOpen, splashVisible };
  const sizeRef = useRef(size);
  sizeRef.current = size;
  const dragStart = useRef(0);

  const drag = (name: PaneName, sign: 1 | -1) => ({
    onstart: () => {
      dragStart.current = sizeRef.current[name];
    },
    onresize: (d: number) => {
      const v = clamp(name, dragStart.current + sign * d);
      setSize((s) => (s[name] === v ? s : { ...s, [name]: v }));
    },
  });

  const cycleLayout = () => {
    const next = nextLayout(live.current.layout);
    setLayout(next);
    setPref(PREF.layout, next);
  };
  const toggleAot = () => {
    const next = !live.current.alwaysOnTop;
    setAlwaysOnTop(next);
    setPref(PREF.aot, String(next));
    currentWindow().setAlwaysOnTop(next).catch(logFailure('set always on top'));
  };
  const toggleDetached = () => {
    if (live.current.detachedOpen) {
      cmd.closeDetachedPanel().catch(logFailure('close_detached_panel'));
      setDetachedOpen(false);
    } else {
      cmd.openDetachedPanel(live.current.alwaysOnTop).catch(logFailure('open_detached_panel'));
      setDetachedOpen(true);
    }
  };
  const toggleLocates = () => {
    if (live.current.locatorOpen) {
      cmd.closeLocatorPanel().catch(logFailure('close_locator_panel'));
      setLocatorOpen(false);
    } else {
      cmd.openLocatorPanel(live.current.alwaysOnTop).catch(logFailure('open_locator_panel'));
      setLocatorOpen(true);
    }
  };

  const loadCloseSettings = () =>
    cmd.getOrderSettings().then(
      (s) => {
        if (s && typeof s.close_order_type === 'string') closeSettings.orderType = s.close_order_type;
        if (s && typeof s.close_price_offset === 'number') closeSettings.offset = s.close_price_offset;
      },
      logFailure('get_order_settings'),
    );

  useEffect(() => {
    setMainActions({
      toggleOrders: () => setOrdersVisible((v) => !v),
      toggleLocates,
      toggleDetached,
      cycleLayout,
      toggleAot,
      showHelp: () => setSplashVisible(true),
      splashVisible: () => live.current.splashVisible,
    });
    const onKey = (e: KeyboardEvent) => handleKeyDown(e);
    window.addEventListener('keydown', onKey);

    let alive = true;
    const unlisteners: Unlisten[] = [];
    let geoTimer: ReturnType<typeof setTimeout> | null = null;
    const keep = (p: Promise<Unlisten>) =>
      p.then(
        (u) => (alive ? unlisteners.push(u) : u()),
        logFailure('listen'),
      );
    const saveGeometry = () => {
      if (geoTimer !== null) clearTimeout(geoTimer);
      geoTimer = setTimeout(async () => {
        geoTimer = null;
        try {
          const w = currentWindow();
          const [s, p] = await Promise.all([w.innerSize(), w.outerPosition()]);
          setPref(PREF.windowGeo, JSON.stringify({ width: s.width, height: s.height, x: p.x, y: p.y }));
        } catch {
          /* not saved this time */
        }
      }, GEOMETRY_SAVE_MS);
    };

    (async () => {
      store.initListeners();
      await loadHotkeys();
      try {
        const v = await cmd.getVersion();
        await currentWindow().setTitle(`varNel2 v${v}`);
      } catch {
        /* title stays */
      }
      await restoreGeometry();
      if (!alive) return;
      await keep(currentWindow().onResized(saveGeometry));
      await keep(currentWindow().onMoved(saveGeometry));
      await keep(listen('detached-panel-closed', () => setDetachedOpen(false)));
      await keep(listen('locator-panel-closed', () => setLocatorOpen(false)));
      if (live.current.alwaysOnTop) currentWindow().setAlwaysOnTop(true).catch(logFailure('set always on top'));
      try {
        const ui = await cmd.getUiSettings();
        const secs = typeof ui?.splash_timeout_secs === 'number' ? ui.splash_timeout_secs : 60;
        setSplashTimeout(secs);
        const last = getPref(PREF.lastSymbol);
        if (last) store.l2Symbol.value = last;
        if (ui?.auto_connect_broker === true) void store.connect('manual');
      } catch (e) {
        setSplashTimeout(60);
        console.error('get_ui_settings failed:', errorText(e));
      }
      await loadCloseSettings();
    })();

    return () => {
      alive = false;
      setMainActions(null);
      window.removeEventListener('keydown', onKey);
      if (geoTimer !== null) clearTimeout(geoTimer);
      for (const u of unlisteners) u();
    };
  }, []);

  // Close settings are read again each time the settings dialog closes.
  const modalOpen = store.configModalOpen.value;
  const wasOpen = useRef(modalOpen);
  useEffect(() => {
    if (wasOpen.current && !modalOpen) void loadCloseSettings();
    wasOpen.current = modalOpen;
  }, [modalOpen]);

  const compact = layout === 'compact';
  return (
    <div class={`main${compact ? ' compact' : ''}${layout === 'wide' ? ' wide' : ''}`}>
      <Toolbar layoutMode={layout} alwaysOnTop={alwaysOnTop} onCycleLayout={cycleLayout} onToggleAot={toggleAot} />
      <MetricsBar compact={compact} />
      <OrderBar compact={compact} />
      <Panes
        layout={layout}
        ordersVisible={ordersVisible}
        detachedOpen={detachedOpen}
        depthOnTop={depthOnTop}
        onSwap={() => setDepthOnTop((v) => !v)}
        size={size}
        drag={drag}
      />
      <StatusBar compact={compact} />
      <SettingsModal />
      {splashVisible && <HotkeySplash timeoutSecs={splashTimeout} ondismissed={() => setSplashVisible(false)} />}
    </div>
  );
}
