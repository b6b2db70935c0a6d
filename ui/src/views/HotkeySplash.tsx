// The sheet of keys in effect: shown at every start and on the help key; any key or click dismisses it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { allHotkeys, displayKey, hotkeyLabel, isAppAction, loadHotkeys } from '../hotkeys';
import type { HotkeyBinding } from '../types';

export const FADE_MS = 250;

export interface HotkeySplashProps {
  // Whole seconds; 0 or less: no automatic dismissal; null: not known yet (the timer waits for it).
  timeoutSecs?: number | null;
  ondismissed?: () => void;
}

function rows(): { app: HotkeyBinding[]; trading: HotkeyBinding[] } {
  const all = allHotkeys();
  const app = all.filter((b) => isAppAction(b.action)).sort((a, b) => a.key.localeCompare(b.key));
  const trading = all.filter((b) => !isAppAction(b.action));
  return { app, trading };
}

function Row({ keyText, label, muted = false }: { keyText?: string; label: string; muted?: boolean }) {
  return (
    <div class="row">
      {keyText !== undefined && <span class="key">{keyText}</span>}
      <span class={muted ? 'action muted' : 'action'}>{label}</span>
    </div>
  );
}

export function HotkeySplash({ timeoutSecs = 60, ondismissed }: HotkeySplashProps) {
  const [table, setTable] = useState(rows);
  const [fading, setFading] = useState(false);
  const [shown, setShown] = useState(true);
  const dismissedRef = useRef(false);
  const timers = useRef<{ auto: ReturnType<typeof setTimeout> | null; fade: ReturnType<typeof setTimeout> | null }>({
    auto: null,
    fade: null,
  });
  const ondismissedRef = useRef(ondismissed);
  ondismissedRef.current = ondismissed;

  const dismiss = () => {
    if (dismissedRef.current) return;
    dismissedRef.current = true;
    if (timers.current.auto !== null) clearTimeout(timers.current.auto);
    timers.current.auto = null;
    setFading(true);
    timers.current.fade = setTimeout(() => {
      timers.current.fade = null;
      setShown(false);
      ondismissedRef.current?.();
    }, FADE_MS);
  };

  useEffect(() => {
    let alive = true;
    loadHotkeys().then(() => {
      if (alive) setTable(rows());
    });
    const onKey = () => dismiss();
    window.addEventListener('keydown', onKey, { once: true });
    return () => {
      alive = false;
      window.removeEventListener('keydown', onKey);
      if (timers.current.auto !== null) clearTimeout(timers.current.auto);
      if (timers.current.fade !== null) clearTimeout(timers.current.fade);
    };
  }, []);

  useEffect(() => {
    if (timeoutSecs === null || dismissedRef.current || timers.current.auto !== null) return;
    if (typeof timeoutSecs === 'number' && timeoutSecs > 0) {
      timers.current.auto = setTimeout(dismiss, timeoutSecs * 1000);
    }
  }, [timeoutSecs]);

  if (!shown) return null;
  return (
    <div class={`hotkey-splash overlay${fading ? ' fading' : ''}`} role="presentation" onClick={dismiss}>
      <div class="splash">
        <div class="header">varNel2 Hotkeys</div>
        <div class="cols">
          <div class="col">
            <div class="col-title">App</div>
            <Row keyText="Esc" label="Settings" />
            <Row keyText="Ctrl+w" label="Close window" />
            {table.app.map((b) => (
              <Row key={b.key} keyText={displayKey(b.key)} label={hotkeyLabel(b)} />
            ))}
          </div>
          <div class="col">
            <div class="col-title">Trading</div>
            {table.trading.length === 0 ? (
              <Row label="No trading hotkeys configured" muted />
            ) : (
              table.trading.map((b) => <Row key={b.key} keyText={displayKey(b.key)} label={hotkeyLabel(b)} />)
            )}
          </div>
        </div>
        <div class="hint">Press any key to dismiss</div>
      </div>
    </div>
  );
}
