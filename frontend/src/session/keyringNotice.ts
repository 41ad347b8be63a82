// The word that the system's password store is unavailable: the store reports it whenever it
// fails (possibly before any screen listens), and the window says it once, in the language current
// when it is said. The service's own message (a D-Bus error) goes to the console, not the user.

export interface OnceNotice {
  /** Called by the store on a failure; the first one is kept until someone listens. */
  report(message: string): void;
  /** Gets the first report once, now if it came already; returns the function that stops. */
  listen(listener: (message: string) => void): () => void;
}

export function onceNotice(): OnceNotice {
  let pending: string | null = null;
  let delivered = false;
  let listener: ((message: string) => void) | null = null;
  const deliver = () => {
    if (delivered || pending === null || !listener) return;
    delivered = true;
    listener(pending);
  };
  return {
    report(message) {
      if (pending === null) pending = message;
      deliver();
    },
    listen(l) {
      listener = l;
      deliver();
      return () => {
        if (listener === l) listener = null;
      };
    },
  };
}
