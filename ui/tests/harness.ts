// Browser test harness: the built bundle served from 127.0.0.1 with the shell's own security policy,
// Debian's Chromium driven by playwright-core, and a fake of the shell's bridge object injected
// before the page's script. The fake records every invoke and window operation, answers each command
// with a value, an error text or holds it until the test releases it, and emits events.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

export const uiRoot = process.env.VARNEL_UI_ROOT ?? process.cwd();
const distDir = process.env.VARNEL_UI_DIST ?? path.join(uiRoot, 'dist');

// The shell's policy comes from the shell's own source, so the two cannot drift apart.
export function shellPolicy(scriptHash: string): string {
  const src = fs.readFileSync(path.join(uiRoot, '..', 'shell', 'src', 'context.cpp'), 'utf8');
  const configured = /kConfiguredPolicy = "([^"]*)"/.exec(src)?.[1];
  const hardening = /kHardening = "([^"]*)"/.exec(src)?.[1];
  if (!configured || !hardening) throw new Error('cannot read the policy from shell/src/context.cpp');
  let policy = configured;
  if (!policy.endsWith(';')) policy += ';';
  return `${policy} ${hardening} script-src 'self' '${scriptHash}'`;
}

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export interface Server {
  url: string;
  close(): Promise<void>;
}

export async function serveBundle(): Promise<Server> {
  const files = new Map<string, Buffer>();
  const walk = (dir: string) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, e.name);
      if (e.isDirectory()) walk(full);
      else files.set('/' + path.relative(distDir, full).split(path.sep).join('/'), fs.readFileSync(full));
    }
  };
  walk(distDir);
  const script = [...files.keys()].find((p) => p.endsWith('.js'));
  if (!script) throw new Error(`no script in ${distDir}`);
  const policy = shellPolicy('sha256-' + createHash('sha256').update(files.get(script)!).digest('base64'));
  const server = http.createServer((req, res) => {
    let p = new URL(req.url ?? '/', 'http://x').pathname;
    if (p === '/') p = '/index.html';
    const body = files.get(p);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    const headers: Record<string, string> = { 'Content-Type': TYPES[path.extname(p)] ?? 'application/octet-stream' };
    if (p.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(body);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((r) => server.close(() => r())),
  };
}

export const CLOCK_START = Date.parse('2026-03-02T14:30:00Z');

// A context's clock steps stay recorded for its later documents, so a context takes one clock, once.
const clocked = new WeakSet<BrowserContext>();

// A page whose fake clock stands paused at CLOCK_START and moves only when the test says (timers,
// animation frames, Date). The steps go to the context while it has no page: playwright also runs
// each clock step live in every open document, where a pauseAt reached more than the second after
// install throws (the live clock has already passed it); with no document there is nothing to run
// it in, and the first document replays the steps to exactly CLOCK_START, paused, however long
// they took. `stepGapMs` stands in for a slow machine between the steps (harness tests only).
export async function clockedPage(context: BrowserContext, stepGapMs = 0): Promise<Page> {
  if (context.pages().length || clocked.has(context)) {
    throw new Error('a fake clock needs a context of its own: this one already has a window or a clock');
  }
  clocked.add(context);
  await context.clock.install({ time: CLOCK_START - 1000 });
  if (stepGapMs > 0) await new Promise((r) => setTimeout(r, stepGapMs));
  await context.clock.pauseAt(CLOCK_START);
  return context.newPage();
}

export type Answer = { value: unknown } | { error: string } | { hold: true };

export interface FakeOptions {
  answers?: Record<string, Answer>;
  storage?: Record<string, string>;
}

// Defaults: what a fresh configuration answers, with no broker connected.
export const DEFAULT_ANSWERS: Record<string, Answer> = {
  get_version: { value: '0.9.0 (test)' },
  get_hotkeys: { value: [] },
  get_ui_settings: { value: { splash_timeout_secs: 60, theme: '', auto_connect_broker: false } },
  get_order_settings: {
    value: {
      default_order_type: 'limit', default_quantity: 1, default_tif: 'DAY', default_price_offset: 0,
      close_order_type: 'limit', close_price_offset: 0,
    },
  },
  get_short_locate_destinations: { value: [] },
  get_short_locate_requests: { value: [] },
  get_session_orders: { value: [] },
  window_inner_size: { value: { width: 1400, height: 800 } },
  window_outer_position: { value: { x: 10, y: 20 } },
};

// Runs inside the page before its script: shaped like the shell's object.
function installFake(opts: { answers: Record<string, Answer>; storage: Record<string, string> }) {
  for (const [k, v] of Object.entries(opts.storage)) localStorage.setItem(k, v);
  const answers: Record<string, Answer> = { ...opts.answers };
  const calls: { cmd: string; args: unknown; t: number; rendered: boolean }[] = [];
  const ops: { op: string; args: unknown }[] = [];
  const held: { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const listeners = new Map<string, Set<(e: unknown) => void>>();
  const violations: string[] = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const answer = (cmd: string, args: unknown): Promise<unknown> => {
    const rendered = !!document.getElementById('app')?.firstChild;
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})), t: performance.now(), rendered });
    const a = answers[cmd];
    if (!a) return Promise.resolve(null);
    if ('hold' in a) return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
    if ('error' in a) return Promise.reject(a.error);
    return Promise.resolve(JSON.parse(JSON.stringify(a.value)));
  };
  const listen = (event: string, handler: (e: unknown) => void) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => {
      set!.delete(handler);
    });
  };
  const op = (name: string, args: unknown, result: unknown = null) => {
    ops.push({ op: name, args });
    const a = answers['window_' + name];
    if (a && 'error' in a) return Promise.reject(a.error);
    if (a && 'value' in a) return Promise.resolve(a.value);
    return Promise.resolve(result);
  };
  const win = Object.freeze({
    setTitle: (title: string) => {
      document.title = title;
      return op('set_title', { title });
    },
    innerSize: () => op('inner_size', {}),
    outerPosition: () => op('outer_position', {}),
    setSize: (s: { width: number; height: number }) => op('set_size', { width: s.width, height: s.height }),
    setPosition: (p: { x: number; y: number }) => op('set_position', { x: p.x, y: p.y }),
    setAlwaysOnTop: (onTop: boolean) => op('set_always_on_top', { alwaysOnTop: onTop }),
    onResized: (h: (e: unknown) => void) => listen('window:resized', h),
    onMoved: (h: (e: unknown) => void) => listen('window:moved', h),
  });
  Object.defineProperty(window, '__VARNEL__', {
    value: Object.freeze({ invoke: answer, listen, window: win }),
    writable: false,
    configurable: false,
  });
  (window as unknown as { __fake: unknown }).__fake = {
    calls,
    ops,
    violations,
    set(cmd: string, a: Answer) {
      answers[cmd] = a;
    },
    release(cmd: string, outcome: { value?: unknown; error?: string }) {
      const at = held.findIndex((h) => h.cmd === cmd);
      if (at < 0) return false;
      const [h] = held.splice(at, 1);
      if (outcome.error !== undefined) h.reject(outcome.error);
      else h.resolve(outcome.value ?? null);
      return true;
    },
    heldCount: (cmd: string) => held.filter((h) => h.cmd === cmd).length,
    emit(event: string, payload: unknown) {
      for (const h of [...(listeners.get(event) ?? [])]) {
        try {
          h({ event, payload: JSON.parse(JSON.stringify(payload)) });
        } catch (e) {
          console.error(e);
        }
      }
    },
    listening: (event: string) => listeners.get(event)?.size ?? 0,
  };
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  t: number;
  rendered: boolean; // the page had drawn into #app when it called
}

export class Harness {
  errors: string[] = [];
  private constructor(
    readonly browser: Browser,
    readonly server: Server,
  ) {}

  static async start(): Promise<Harness> {
    const server = await serveBundle();
    const browser = await chromium.launch({
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      args: ['--disable-gpu', '--disable-dev-shm-usage'],
    });
    return new Harness(browser, server);
  }

  newContext(): Promise<BrowserContext> {
    return this.browser.newContext({ viewport: { width: 1400, height: 800 } });
  }

  // Opens a window's page with its own fake bridge. `clock` gives it the paused fake clock of
  // clockedPage, which needs a context of its own. Each window gets a context of its own (its own
  // local storage) unless `context` joins it to another window's, as the panels share the main
  // window's storage.
  async open(
    view: string | null,
    opts: FakeOptions & { clock?: boolean; noBridge?: boolean; context?: BrowserContext } = {},
  ): Promise<Win> {
    const context = opts.context ?? (await this.newContext());
    const page = opts.clock ? await clockedPage(context) : await context.newPage();
    page.on('pageerror', (e) => this.errors.push(`page error: ${e.message}`));
    if (!opts.noBridge) await page.addInitScript(installFake, {
      answers: { ...DEFAULT_ANSWERS, ...(opts.answers ?? {}) },
      storage: opts.storage ?? {},
    });
    await page.goto(`${this.server.url}/index.html${view ? `?view=${view}` : ''}`);
    return new Win(page, this, !!opts.clock, opts.context ? null : context);
  }

  // Fails on any page error or policy violation seen so far.
  async check(...wins: Win[]): Promise<void> {
    for (const w of wins) {
      const v = await w.page.evaluate(() => ((window as any).__fake?.violations ?? []) as string[]);
      for (const x of v) this.errors.push(`policy violation: ${x}`);
    }
    if (this.errors.length) throw new Error(this.errors.join('\n'));
  }

  async close(): Promise<void> {
    await this.browser.close();
    await this.server.close();
  }
}

export class Win {
  constructor(
    readonly page: Page,
    readonly harness: Harness,
    readonly clock = false,
    private readonly ownContext: BrowserContext | null = null,
  ) {}

  get context(): BrowserContext {
    return this.page.context();
  }
  async close(): Promise<void> {
    await this.page.close();
    await this.ownContext?.close();
  }

  calls(cmd?: string): Promise<Call[]> {
    return this.page.evaluate((c) => {
      const all = (window as any).__fake.calls as Call[];
      return c ? all.filter((x) => x.cmd === c) : all;
    }, cmd);
  }
  ops(name?: string): Promise<{ op: string; args: any }[]> {
    return this.page.evaluate((n) => {
      const all = (window as any).__fake.ops as { op: string; args: any }[];
      return n ? all.filter((x) => x.op === n) : all;
    }, name);
  }
  emit(event: string, payload: unknown): Promise<void> {
    return this.page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const);
  }
  set(cmd: string, a: Answer): Promise<void> {
    return this.page.evaluate(([c, x]) => (window as any).__fake.set(c, x), [cmd, a] as const);
  }
  release(cmd: string, outcome: { value?: unknown; error?: string }): Promise<boolean> {
    return this.page.evaluate(([c, o]) => (window as any).__fake.release(c, o), [cmd, outcome] as const);
  }
  // Lets pending promise callbacks and one animation frame run.
  async settle(frames = 1): Promise<void> {
    if (this.clock) {
      for (let i = 0; i < frames; i++) {
        await this.page.evaluate(() => new Promise((r) => queueMicrotask(() => r(null))));
        await this.page.clock.runFor(17);
      }
      return;
    }
    for (let i = 0; i < frames; i++) {
      await this.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    }
  }
  text(selector: string): Promise<string> {
    return this.page.locator(selector).first().innerText();
  }
  count(selector: string): Promise<number> {
    return this.page.locator(selector).count();
  }
  pref(key: string): Promise<string | null> {
    return this.page.evaluate((k) => localStorage.getItem(k), key);
  }
  // Polls `fn`; under the paused fake clock each round moves the page's clock by one frame, so that
  // effects and animation frames run.
  async waitFor(fn: () => Promise<boolean>, what: string): Promise<void> {
    for (let i = 0; i < 300; i++) {
      if (await fn()) return;
      if (this.clock) await this.page.clock.runFor(16);
      else await new Promise((r) => setTimeout(r, 10));
    }
    throw new Error(`timed out waiting for ${what}`);
  }
}
