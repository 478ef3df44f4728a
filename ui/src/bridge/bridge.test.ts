import { describe, expect, it, vi } from "vitest";
import { NO_CONNECTION, invoke, listen } from "./index";

function nativeHandler(reply: (message: unknown) => Promise<unknown>) {
  const postMessage = vi.fn(reply);
  window.webkit = { messageHandlers: { brenix: { postMessage } } };
  return postMessage;
}

describe("invoke", () => {
  it("posts the command with its arguments, {} when none are given", async () => {
    const post = nativeHandler(async () => ({ ok: null }));
    await invoke("cmd_set_autostart", { enable: true });
    await invoke("cmd_get_stats");
    expect(post.mock.calls.map(([m]) => m)).toEqual([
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
    ["an error reply", async () => ({ error: "Error en hardening: acceso denegado" }), "Error en hardening: acceso denegado"],
    ["a rejected post", async () => Promise.reject(new Error("handler gone")), "handler gone"],
    ["a reply with neither ok nor error", async () => ({}), "Respuesta no válida del servicio"],
    ["a reply that is no object", async () => "ok", "Respuesta no válida del servicio"],
  ])("rejects with a text on %s", async (_, reply, text) => {
    nativeHandler(reply);
    await expect(invoke("cmd")).rejects.toBe(text);
  });

  it("rejects with a clear text when no native handler is present", async () => {
    delete window.webkit;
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
