// The one channel between the page and the native back end.
//
// Commands go out through the web view's script message handler "brenix",
// whose reply is either {ok: value} or {error: "text"}. Pushed events come in
// through window.__brenix_event(name, payloadJson), installed when this module
// loads.
//
// In WebView2 (Windows) the page finds window.chrome.webview instead: a
// command goes out as {id, cmd, args}, its reply comes back as a message
// {id, reply}, and an event as a message {event, payloadJson text in
// "payload"}.

export type Reply = { ok: unknown } | { error: string };

interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

interface WebView2 {
  postMessage(message: unknown): void;
  addEventListener(type: "message", listener: (event: { data: unknown }) => void): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { brenix?: MessageHandler } };
    chrome?: { webview?: WebView2 };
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

let lastId = 0;
const waiting = new Map<number, (reply: unknown) => void>();
let heard: WebView2 | undefined;

/** Takes the replies and events that WebView2 posts to the page. */
function hear(webview: WebView2): void {
  if (heard === webview) return;
  heard = webview;
  webview.addEventListener("message", ({ data }) => {
    if (typeof data !== "object" || data === null) return;
    const message = data as { id?: unknown; reply?: unknown; event?: unknown; payload?: unknown };
    if (typeof message.id === "number") {
      const settle = waiting.get(message.id);
      waiting.delete(message.id);
      settle?.(message.reply);
    } else if (typeof message.event === "string" && typeof message.payload === "string") {
      dispatch(message.event, message.payload);
    }
  });
}

function postToWebView2(webview: WebView2, message: { cmd: string; args: Record<string, unknown> }) {
  hear(webview);
  lastId += 1;
  const id = lastId;
  return new Promise<unknown>((resolve, reject) => {
    waiting.set(id, resolve);
    try {
      webview.postMessage({ id, ...message });
    } catch (reason) {
      waiting.delete(id);
      reject(reason);
    }
  });
}

export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const handler = window.webkit?.messageHandlers?.brenix;
  const webview = window.chrome?.webview;
  if (!handler && !webview) throw NO_CONNECTION;
  const message = { cmd, args: args ?? {} };
  let reply: unknown;
  try {
    reply = await (handler ? handler.postMessage(message) : postToWebView2(webview!, message));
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
if (window.chrome?.webview) hear(window.chrome.webview);
