// The bridge to the desktop program: service calls and window events. The window shell injects
// `window.__kelpwing`; outside the desktop window (a plain browser, tests) calls fail with
// BridgeUnavailableError and listeners are never called.

export interface NativeBridge {
  call(service: string, method: string, args: unknown[]): Promise<unknown>;
  on(name: string, listener: (data: unknown) => void): () => void;
}

declare global {
  interface Window {
    __kelpwing?: NativeBridge;
  }
}

export class BridgeUnavailableError extends Error {
  constructor() {
    super('desktop bridge unavailable');
    this.name = 'BridgeUnavailableError';
  }
}

function native(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__kelpwing;
}

/** Whether the page runs inside the desktop window. */
export function hasDesktop(): boolean {
  return native() !== undefined;
}

/**
 * Calls `service.method(...args)` of the desktop program. Rejects with an Error whose message is
 * the service's error text.
 */
export async function call<T = unknown>(service: string, method: string, ...args: unknown[]): Promise<T> {
  const bridge = native();
  if (!bridge) throw new BridgeUnavailableError();
  try {
    return (await bridge.call(service, method, args)) as T;
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e));
  }
}

/**
 * An event's payload: the object itself, or the first item of a one-element list (both forms are
 * accepted so the page does not depend on how a shell wraps event data).
 */
export function eventPayload<T = unknown>(data: unknown): T {
  if (Array.isArray(data) && data.length === 1) return data[0] as T;
  return data as T;
}

/** Listens to a window event by name; returns the function that stops listening. */
export function onEvent<T = unknown>(name: string, listener: (payload: T) => void): () => void {
  const bridge = native();
  if (!bridge) return () => {};
  return bridge.on(name, (data) => listener(eventPayload<T>(data)));
}

/**
 * Typed handles of the desktop services, one method per call the page makes. A handle is not a
 * promise and has no `toJSON`: awaiting it, turning it into JSON or into a string calls nothing.
 */
export function service<M extends Record<string, (...args: never[]) => unknown>>(name: string): {
  [K in keyof M]: (...args: Parameters<M[K]>) => Promise<Awaited<ReturnType<M[K]>>>;
} {
  const methods = new Map<string, (...args: unknown[]) => Promise<unknown>>();
  return new Proxy({} as never, {
    get: (target, method) => {
      // What every object has (valueOf, toString, symbols) and what callers probe for
      // (then, toJSON) stays as on a plain object; any other name is a service method.
      if (typeof method !== 'string' || method === 'then' || method === 'toJSON' || method in target) {
        return Reflect.get(target, method);
      }
      let fn = methods.get(method);
      if (!fn) {
        fn = (...args: unknown[]) => call(name, method, ...args);
        methods.set(method, fn);
      }
      return fn;
    },
  });
}

/** The chat events of one thread arrive under this name. */
export function chatEventName(threadId: string): string {
  return `chat:${threadId}`;
}
