// The page's side of the command bridge. The shell injects one global object before any page script
// runs; this module gives it types. Failed calls reject with the core's error text (a string).

export interface ShellEvent<T> {
  event: string;
  payload: T;
}
export type Unlisten = () => void;

export interface PhysicalSize {
  width: number;
  height: number;
}
export interface PhysicalPosition {
  x: number;
  y: number;
}

// The calling window's operations; sizes and positions are in physical pixels (inner size, outer
// position). Only these are permitted; the shell refuses any other operation.
interface ShellWindow {
  setTitle(title: string): Promise<null>;
  innerSize(): Promise<PhysicalSize>;
  outerPosition(): Promise<PhysicalPosition>;
  setSize(size: PhysicalSize): Promise<null>;
  setPosition(position: PhysicalPosition): Promise<null>;
  setAlwaysOnTop(onTop: boolean): Promise<null>;
  onResized(handler: (e: ShellEvent<PhysicalSize>) => void): Promise<Unlisten>;
  onMoved(handler: (e: ShellEvent<PhysicalPosition>) => void): Promise<Unlisten>;
}

interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent<unknown>) => void): Promise<Unlisten>;
  window: ShellWindow;
}

declare global {
  interface Window {
    __VARNEL__?: ShellBridge;
    // The main page's first request, sent by the page's first script (boot.ts).
    __VARNEL_FIRST_CONFIG__?: Promise<unknown>;
  }
}

export function hasBridge(): boolean {
  return typeof window.__VARNEL__ === 'object' && window.__VARNEL__ !== null;
}

function bridge(): ShellBridge {
  const b = window.__VARNEL__;
  if (!b) throw new Error('the shell bridge is not available');
  return b;
}

export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

export function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten> {
  return bridge().listen(event, handler as (e: ShellEvent<unknown>) => void);
}

export function currentWindow(): ShellWindow {
  return bridge().window;
}
