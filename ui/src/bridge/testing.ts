// A scripted stand-in for the native side of the bridge, for component tests.
// It is installed where the real window puts its message handler, so the
// bridge module itself runs unchanged on top of it.

import type { Reply } from "./index";
import type { AppConfig, Health, ProtectionStats, ThreatEvent } from "../types";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Held {
  /** Answers the held call with a result. */
  ok(value: unknown): Promise<void>;
  /** Answers the held call with an error text. */
  error(text: string): Promise<void>;
}

type Script = (args: Record<string, unknown>) => Reply | Promise<Reply>;

/** Which native channel the double plays: WebKit's message handler or WebView2's. */
export type Transport = "webkit" | "webview2";

// BRENIX_BRIDGE=webview2 runs the component tests over the WebView2 channel.
const defaultTransport: Transport =
  (globalThis as { process?: { env?: Record<string, string | undefined> } }).process?.env
    ?.BRENIX_BRIDGE === "webview2"
    ? "webview2"
    : "webkit";

type Listener = (event: { data: unknown }) => void;

export const defaultStats = (): ProtectionStats => ({
  status: "disabled",
  threats_blocked: 0,
  files_monitored: 0,
  honeypots_active: 0,
  uptime_hours: 0,
  last_scan: "2024-05-01 13:45:09",
});

export const defaultConfig = (): AppConfig => ({
  telegram_token: null,
  telegram_chat_id: null,
  protection_active: false,
  auto_kill_process: false,
  monitored_paths: ["C:\\Users\\ana\\Documents", "C:\\Users\\ana\\Desktop"],
  honeypot_paths: ["C:\\Users\\ana\\Documents"],
  start_with_windows: false,
});

/** Every default monitored folder watched, nothing amiss. */
export const defaultHealth = (): Health => ({
  watcher: "ReadDirectoryChangesW",
  watcher_error: null,
  folders: defaultConfig().monitored_paths.map((path) => ({ path, state: "watched", reason: null })),
  folders_watched: 2,
  folders_not_watched: 0,
  watches_refused: 0,
  queue_overflows: 0,
  unreadable_files: 0,
  token_unreadable: false,
  can_configure: true,
});

let serial = 0;

/** A threat record; every call gives a new id and a later timestamp. */
export function makeEvent(overrides: Partial<ThreatEvent> = {}): ThreatEvent {
  serial += 1;
  const second = String(serial % 60).padStart(2, "0");
  const minute = String(Math.floor(serial / 60) % 60).padStart(2, "0");
  return {
    id: `00000000-0000-4000-8000-${String(serial).padStart(12, "0")}`,
    timestamp: `2024-05-01 13:${minute}:${second}`,
    threat_type: "RansomwareExtension",
    severity: "Critical",
    file_path: `C:\\Users\\ana\\Documents\\informe${serial}.docx.locked`,
    process_name: null,
    process_pid: null,
    entropy: null,
    action_taken: "Alerted",
    description: `🔐 Extensión de ransomware detectada: .locked (${serial})`,
    ...overrides,
  };
}

export class FakeBackend {
  readonly calls: Call[] = [];
  private readonly scripts = new Map<string, Script>();
  private readonly once = new Map<string, Script[]>();
  private listeners: Listener[] = [];
  private transport: Transport = "webkit";

  constructor() {
    this.answer("cmd_get_stats", defaultStats());
    this.answer("cmd_get_events", []);
    this.answer("cmd_get_config", defaultConfig());
    this.answer("cmd_get_health", defaultHealth());
    this.answer("cmd_get_platform", { os: "windows" });
    this.answer("cmd_clear_events", null);
    this.answer("cmd_save_config", null);
    this.answer("cmd_set_autostart", null);
    this.answer("cmd_start_protection", "Protección activada");
    this.answer("cmd_stop_protection", "Protección pausada");
    this.answer("cmd_apply_hardening", "Hardening aplicado correctamente");
    this.answer(
      "cmd_revert_hardening",
      "Hardening revertido — configuración restaurada al estado original",
    );
  }

  /** Puts this double where the web view puts the native message handler. */
  install(transport: Transport = defaultTransport): this {
    this.transport = transport;
    if (transport === "webkit") {
      window.webkit = {
        messageHandlers: {
          brenix: { postMessage: (message) => this.receive(message.cmd, message.args) },
        },
      };
      return this;
    }
    // WebView2: messages both ways, the reply matched by its id.
    window.chrome = {
      webview: {
        postMessage: (message) => {
          const { id, cmd, args } = structuredClone(message) as Call & { id: number };
          void this.receive(cmd, args).then((reply) => this.deliver({ id, reply }));
        },
        addEventListener: (_type, listener) => {
          this.listeners.push(listener);
        },
      },
    };
    return this;
  }

  uninstall(): void {
    delete window.webkit;
    delete window.chrome;
    this.listeners = [];
  }

  private deliver(data: unknown): void {
    for (const listener of this.listeners) listener({ data: structuredClone(data) });
  }

  /** Every later call of `cmd` succeeds with `value` (a copy of it). */
  answer(cmd: string, value: unknown): this {
    this.scripts.set(cmd, () => ({ ok: structuredClone(value) }));
    return this;
  }

  /** Every later call of `cmd` fails with `text`. */
  fail(cmd: string, text: string): this {
    this.scripts.set(cmd, () => ({ error: text }));
    return this;
  }

  /** The next call of `cmd` waits until the test answers it. */
  hold(cmd: string): Held {
    let settle!: (reply: Reply) => void;
    const pending = new Promise<Reply>((resolve) => (settle = resolve));
    const queue = this.once.get(cmd) ?? [];
    queue.push(() => pending);
    this.once.set(cmd, queue);
    const finish = async (reply: Reply) => {
      settle(reply);
      await pending;
    };
    return { ok: (value) => finish({ ok: value }), error: (text) => finish({ error: text }) };
  }

  /** Arguments of every call of `cmd`, in order. */
  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  count(cmd: string): number {
    return this.argsOf(cmd).length;
  }

  /** Pushes an event the way the native side does: name and JSON text. */
  push(name: string, payload: unknown): void {
    this.pushRaw(name, JSON.stringify(payload));
  }

  pushRaw(name: string, payloadJson: string): void {
    if (this.transport === "webview2") {
      this.deliver({ event: name, payload: payloadJson });
    } else {
      window.__brenix_event?.(name, payloadJson);
    }
  }

  private async receive(cmd: string, args: Record<string, unknown>): Promise<Reply> {
    this.calls.push({ cmd, args: structuredClone(args) });
    const next = this.once.get(cmd)?.shift();
    const script = next ?? this.scripts.get(cmd);
    if (!script) return { error: `comando desconocido: ${cmd}` };
    return script(args);
  }
}
