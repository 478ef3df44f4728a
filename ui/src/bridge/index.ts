// The one channel between the page and the native back end.
//
// Commands go out through the web view's script message handler "brenix",
// whose reply is either {ok: value} or {error: "text"}. Pushed events come in
// through window.__brenix_event(name, payloadJson), installed when this module
// loads.

export type Reply = { ok: unknown } | { error: string };

interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { brenix?: MessageHandler } };
    __brenix_event?: (name: string, payloadJson: string) => void;
  }
}

export const NO_CONNECTION = "Sin conexión con el servicio";
export const BAD_REPLY = "Respuesta no válida del servicio";

/** The text of a rejection, whatever shape it came in. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const handler = window.webkit?.messageHandlers?.brenix;
  if (!handler) throw NO_CONNECTION;
  let reply: unknown;
  try {
    reply = await handler.postMessage({ cmd, args: args ?? {} });
  } catch (reason) {
    throw errorText(reason);
  }
  if (typeof reply === "object" && reply !== null) {
    if ("error" in reply) throw errorText((reply as { error: unknown }).error);
    if ("ok" in reply) return (reply as { ok: T }).ok;
  }
  throw BAD_REPLY;
}

type Handler = (payload: never) => void;
const handlers = new Map<string, Set<Handler>>();

export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  // Each registration gets its own entry, so listening twice with the same
  // function and unlistening once keeps the other registration.
  const entry: Handler = (payload) => handler(payload as T);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

function dispatch(name: string, payloadJson: string): void {
  const set = handlers.get(name);
  if (!set || set.size === 0) return;
  let payload: never;
  try {
    payload = JSON.parse(payloadJson) as never;
  } catch {
    return;
  }
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(error);
    }
  }
}

window.__brenix_event = dispatch;
