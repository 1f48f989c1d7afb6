// Events of the application: listening returns the function that ends it.
import { bridge } from './bridge';

export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const b = bridge();
  const id = await b.listen(event, handler);
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    void Promise.resolve(b.unlisten(id)).catch(() => undefined);
  };
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return bridge().emit(event, payload);
}
