import { describe, expect, it, vi } from "vitest";
import { NO_CONNECTION, invoke, listen } from "./index";

type Listener = (event: { data: unknown }) => void;

function webkitHandler(reply: (message: unknown) => Promise<unknown>) {
  const postMessage = vi.fn(reply);
  window.webkit = { messageHandlers: { brenix: { postMessage } } };
  return postMessage;
}

/** WebView2's channel: the reply comes back as a message carrying the id. */
function webview2Handler(reply: (message: unknown) => Promise<unknown>) {
  const listeners: Listener[] = [];
  const sent: unknown[] = [];
  const postMessage = vi.fn((message: unknown) => {
    const { id, ...rest } = message as { id: number };
    sent.push(rest);
    void reply(rest).then((r) => listeners.forEach((l) => l({ data: { id, reply: r } })));
  });
  window.chrome = {
    webview: { postMessage, addEventListener: (_type, listener) => listeners.push(listener) },
  };
  return { postMessage, sent, listeners };
}

const transports = [
  ["WebKit", (reply: (message: unknown) => Promise<unknown>) => {
    const post = webkitHandler(reply);
    return () => post.mock.calls.map(([m]) => m);
  }],
  ["WebView2", (reply: (message: unknown) => Promise<unknown>) => {
    const { sent } = webview2Handler(reply);
    return () => sent;
  }],
] as const;

describe.each(transports)("invoke over %s", (_, nativeHandler) => {
  it("posts the command with its arguments, {} when none are given", async () => {
    const sent = nativeHandler(async () => ({ ok: null }));
    await invoke("cmd_set_autostart", { enable: true });
    await invoke("cmd_get_stats");
    expect(sent()).toEqual([
      { cmd: "cmd_set_autostart", args: { enable: true } },
      { cmd: "cmd_get_stats", args: {} },
    ]);
  });

  it.each([
    ["an object", { ok: { status: "active" } }, { status: "active" }],
    ["null", { ok: null }, null],
    ["a text", { ok: "Protección activada" }, "Protección activada"],
    ["false", { ok: false }, false],
  ])("resolves with the result when it is %s", async (_, reply, result) => {
    nativeHandler(async () => reply);
    await expect(invoke("cmd")).resolves.toEqual(result);
  });

  it.each([
    ["an error reply", { error: "Error en hardening: acceso denegado" }, "Error en hardening: acceso denegado"],
    ["a reply with neither ok nor error", {}, "Respuesta no válida del servicio"],
    ["a reply that is no object", "ok", "Respuesta no válida del servicio"],
  ])("rejects with a text on %s", async (_, reply, text) => {
    nativeHandler(async () => reply);
    await expect(invoke("cmd")).rejects.toBe(text);
  });
});

describe("invoke", () => {
  it("rejects with the text of a rejected WebKit post", async () => {
    webkitHandler(async () => Promise.reject(new Error("handler gone")));
    await expect(invoke("cmd")).rejects.toBe("handler gone");
  });

  it("rejects with the text of a failed WebView2 post", async () => {
    window.chrome = {
      webview: {
        postMessage: () => {
          throw new Error("view gone");
        },
        addEventListener: () => {},
      },
    };
    await expect(invoke("cmd")).rejects.toBe("view gone");
  });

  it("matches WebView2 replies to their calls by id, whatever their order", async () => {
    const { postMessage, listeners } = webview2Handler(() => new Promise(() => {}));
    const first = invoke("cmd_a");
    const second = invoke("cmd_b");
    const [a, b] = postMessage.mock.calls.map(([m]) => (m as { id: number }).id);
    const send = (data: unknown) => listeners.forEach((l) => l({ data }));
    send({ id: b, reply: { ok: "b" } });
    send({ id: -1, reply: { ok: "stray" } });
    send("not an object");
    send({ id: a, reply: { ok: "a" } });
    await expect(first).resolves.toBe("a");
    await expect(second).resolves.toBe("b");
  });

  it("takes WebView2 events as messages, the payload as JSON text", () => {
    const { listeners } = webview2Handler(async () => ({ ok: null }));
    void invoke("cmd");
    const handler = vi.fn();
    const stop = listen("threat_detected", handler);
    const send = (data: unknown) => listeners.forEach((l) => l({ data }));
    send({ event: "threat_detected", payload: '{"description":"<b>x</b>"}' });
    send({ event: "threat_detected", payload: { not: "text" } });
    send({ event: "threat_detected", payload: "{not json" });
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler).toHaveBeenCalledWith({ description: "<b>x</b>" });
    stop();
  });

  it("rejects with a clear text when no native handler is present", async () => {
    delete window.webkit;
    delete window.chrome;
    await expect(invoke("cmd_get_stats")).rejects.toBe(NO_CONNECTION);
  });
});

describe("listen", () => {
  it("hands the parsed payload to every handler of that event until unlistened", () => {
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    const stopA = listen("threat_detected", a);
    const stopB = listen("threat_detected", b);
    const stopOther = listen("other", other);

    window.__brenix_event!("threat_detected", '{"description":"<b>x</b>"}');
    expect(a).toHaveBeenCalledWith({ description: "<b>x</b>" });
    expect(b).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();

    stopA();
    window.__brenix_event!("threat_detected", "{}");
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
    stopB();
    stopOther();
  });

  it("ignores a payload that is not JSON and keeps delivering later ones", () => {
    const handler = vi.fn();
    const stop = listen("threat_detected", handler);
    window.__brenix_event!("threat_detected", "{not json");
    expect(handler).not.toHaveBeenCalled();
    window.__brenix_event!("threat_detected", "[1]");
    expect(handler).toHaveBeenCalledWith([1]);
    stop();
  });

  it("keeps delivering to the other handlers when one throws", () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const good = vi.fn();
    const stopBad = listen("e", () => {
      throw new Error("boom");
    });
    const stopGood = listen("e", good);
    window.__brenix_event!("e", "1");
    expect(good).toHaveBeenCalledWith(1);
    expect(spy).toHaveBeenCalled();
    stopBad();
    stopGood();
  });

  it("unlistening one of two registrations of the same function keeps the other", () => {
    const handler = vi.fn();
    const first = listen("e", handler);
    const second = listen("e", handler);
    first();
    window.__brenix_event!("e", "2");
    expect(handler).toHaveBeenCalledTimes(1);
    second();
  });
});
