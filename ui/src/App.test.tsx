import { describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { advance, click, goTo, nav, renderApp, statusText, toast } from "./test/app";
import { defaultConfig, defaultHealth, makeEvent, type FakeBackend } from "./bridge/testing";
import { POLL_MS } from "./App";
import { Toast } from "./components/Toast";

const activeStats = {
  status: "active",
  threats_blocked: 4,
  files_monitored: 12,
  honeypots_active: 2,
  uptime_hours: 0.5,
  last_scan: "2024-05-01 13:45:09",
};

const unhealthy = {
  ...defaultHealth(),
  folders: [
    { path: "C:\\Users\\ana\\Documents", state: "watched", reason: null },
    { path: "C:\\Users\\ana\\Desktop", state: "missing", reason: "No existe" },
  ],
  folders_watched: 1,
  folders_not_watched: 1,
};

describe("header", () => {
  it("shows a dash, no pulse and no count before the first poll answers", async () => {
    await renderApp((fake) => {
      fake.hold("cmd_get_stats");
    });
    expect(statusText()).toBe("—");
    expect(screen.queryByTestId("status-pulse")).toBeNull();
    expect(nav(/^Eventos/).textContent).toBe("Eventos");
  });

  it("shows the status as it comes, pulsing and green only when active", async () => {
    const fake = await renderApp((f) => f.answer("cmd_get_stats", activeStats));
    expect(statusText()).toBe("active");
    expect(screen.getByTestId("status-text").style.color).toBe("rgb(34, 197, 94)");
    expect(screen.getByTestId("status-pulse")).toBeTruthy();

    fake.answer("cmd_get_stats", { ...activeStats, status: "paused" });
    await advance(POLL_MS);
    expect(statusText()).toBe("paused");
    expect(screen.getByTestId("status-text").style.textTransform).toBe("uppercase");
    expect(screen.queryByTestId("status-pulse")).toBeNull();
  });

  it("counts held records, duplicates included", async () => {
    const e = makeEvent();
    await renderApp((f) => f.answer("cmd_get_events", [e, e, makeEvent()]));
    expect(nav(/^Eventos/).textContent).toBe("Eventos (3)");
  });

  it("shows only the selected view; the introduction sits outside the content area", async () => {
    await renderApp();
    expect(screen.getByText("PROTECCIÓN DESACTIVADA")).toBeTruthy();
    await goTo("🚀 Primeros pasos");
    expect(screen.queryByText("PROTECCIÓN DESACTIVADA")).toBeNull();
    const progress = screen.getByTestId("progress-card");
    expect(progress.closest("main")).toBeNull();
    expect(document.querySelector("main")!.childElementCount).toBe(0);
    expect(nav("🚀 Primeros pasos").getAttribute("aria-current")).toBe("page");
  });

  it("opens each view at its top, whatever the scroll of the view before", async () => {
    await renderApp();
    await goTo("Configuración");
    screen.getByTestId("content").scrollTop = 400;
    await goTo("Dashboard");
    expect(screen.getByTestId("content").scrollTop).toBe(0);
  });
});

describe("polling", () => {
  it("asks for stats, events, settings and health at once, then every 3000 ms; the platform once", async () => {
    const fake = await renderApp();
    const polled = () =>
      ["cmd_get_stats", "cmd_get_events", "cmd_get_config", "cmd_get_health"].map((c) => fake.count(c));
    expect(polled()).toEqual([1, 1, 1, 1]);
    await advance(POLL_MS - 1);
    expect(polled()).toEqual([1, 1, 1, 1]);
    await advance(1);
    expect(polled()).toEqual([2, 2, 2, 2]);
    await advance(POLL_MS * 2);
    expect(polled()).toEqual([4, 4, 4, 4]);
    expect(fake.count("cmd_get_platform")).toBe(1);
  });

  it.each(["cmd_get_stats", "cmd_get_events", "cmd_get_config"])(
    "when %s fails, shows the stand-by record and keeps the held events and settings",
    async (failing) => {
      const held = [makeEvent(), makeEvent()];
      const fake = await renderApp((f) =>
        f
          .answer("cmd_get_stats", activeStats)
          .answer("cmd_get_events", held)
          .answer("cmd_get_config", { ...defaultConfig(), telegram_chat_id: "-1001" }),
      );
      expect(statusText()).toBe("active");

      fake.answer("cmd_get_events", [makeEvent()]).fail(failing, "sin servicio");
      await advance(POLL_MS);

      expect(statusText()).toBe("disabled");
      expect(screen.getByText("PROTECCIÓN DESACTIVADA")).toBeTruthy();
      expect(nav(/^Eventos/).textContent).toBe("Eventos (2)");
      expect(toast()).toBeNull();
      await goTo("Configuración");
      expect(screen.getByDisplayValue("-1001")).toBeTruthy();
    },
  );

  it("restores everything on the next successful poll", async () => {
    const fake = await renderApp((f) => f.fail("cmd_get_config", "x"));
    expect(statusText()).toBe("disabled");
    fake.answer("cmd_get_config", defaultConfig()).answer("cmd_get_stats", activeStats);
    await advance(POLL_MS);
    expect(statusText()).toBe("active");
  });

  it("applies no answer of an older poll after that of a newer one", async () => {
    const fake = await renderApp();
    const slow = fake.hold("cmd_get_events");
    await advance(POLL_MS); // poll 2 waits for its events
    fake.answer("cmd_get_events", [makeEvent()]);
    await advance(POLL_MS); // poll 3 answers at once
    expect(nav(/^Eventos/).textContent).toBe("Eventos (1)");
    await slow.ok([]);
    await advance();
    expect(nav(/^Eventos/).textContent).toBe("Eventos (1)");
  });

  it("shows the health band from the poll, ignoring unknown members, and drops it when health fails", async () => {
    const fake = await renderApp((f) =>
      f.answer("cmd_get_stats", activeStats).answer("cmd_get_health", { ...unhealthy, added_later: [1] }),
    );
    expect(screen.getByTestId("health-band").textContent).toContain("⚠️ 1 carpetas no vigiladas");

    fake.fail("cmd_get_health", "comando desconocido: cmd_get_health");
    await advance(POLL_MS);
    expect(screen.queryByTestId("health-band")).toBeNull();
    expect(statusText()).toBe("active");

    fake.answer("cmd_get_health", "no es un informe");
    await advance(POLL_MS);
    expect(screen.queryByTestId("health-band")).toBeNull();
  });

  it("applies no health report of an older poll after that of a newer one", async () => {
    const fake = await renderApp((f) => f.answer("cmd_get_stats", activeStats));
    const slow = fake.hold("cmd_get_health");
    await advance(POLL_MS); // poll 2 waits for its health report
    await advance(POLL_MS); // poll 3 answers at once: all watched
    await slow.ok(unhealthy);
    await advance();
    expect(screen.queryByTestId("health-band")).toBeNull();
  });

  it("stops polling and listening when the page closes", async () => {
    const fake = await renderApp();
    cleanup();
    await advance(POLL_MS * 3);
    expect(fake.count("cmd_get_stats")).toBe(1);
    expect(() => fake.push("threat_detected", makeEvent())).not.toThrow();
  });
});

describe("live threats", () => {
  it("appends the record and shows its toast at once; the next poll brings the back end's list", async () => {
    const first = makeEvent();
    const fake = await renderApp((f) => f.answer("cmd_get_events", [first]));
    const live = makeEvent({ description: "🚨 Cifrado masivo en C:\\docs" });

    fake.push("threat_detected", live);
    await advance();
    expect(nav(/^Eventos/).textContent).toBe("Eventos (2)");
    expect(toast()!.textContent).toBe("🚨 🚨 Cifrado masivo en C:\\docs");
    expect(toast()!.dataset.toastType).toBe("critical");

    fake.answer("cmd_get_events", [first, live, makeEvent()]);
    await advance(POLL_MS);
    expect(nav(/^Eventos/).textContent).toBe("Eventos (3)");
  });

  it("keeps at most 500 records, dropping the oldest", async () => {
    // 500 records of which only three are distinct, so the history draws
    // three rows and the test stays cheap on a busy machine.
    const held = [
      makeEvent({ description: "evento 0" }),
      makeEvent({ description: "evento 1" }),
      ...Array.from({ length: 498 }, () => makeEvent({ description: "repetido", file_path: "C:\\r" })),
    ];
    const fake = await renderApp((f) => f.answer("cmd_get_events", held));
    fake.hold("cmd_get_events"); // keep the next poll from replacing the list

    fake.push("threat_detected", makeEvent({ description: "el último" }));
    await advance();
    expect(nav(/^Eventos/).textContent).toBe("Eventos (500)");
    await goTo(/^Eventos/);
    const rows = screen.getAllByTestId("event-row").map((r) => r.children[1].children[1].textContent);
    expect(rows).toEqual(["el último", "repetido", "evento 1"]);
  }, 30_000);

  it("renders attacker-chosen texts as text, never as markup", async () => {
    const fake = await renderApp();
    const path = 'C:\\x\\<img src=x onerror="alert(1)">.locked';
    fake.push("threat_detected", makeEvent({ description: "<b>negrita</b>", file_path: path }));
    await advance();
    expect(toast()!.textContent).toBe("🚨 <b>negrita</b>");
    expect(document.querySelector("b, img[src=x]")).toBeNull();
    await goTo(/^Eventos/);
    expect(screen.getByText(path)).toBeTruthy();
    expect(document.querySelector("b, img[src=x]")).toBeNull();
  });

  it("ignores a payload that is no record", async () => {
    const fake = await renderApp();
    fake.push("threat_detected", null);
    fake.pushRaw("threat_detected", "not json");
    await advance();
    expect(nav(/^Eventos/).textContent).toBe("Eventos");
    expect(toast()).toBeNull();
  });
});

describe("toasts", () => {
  it("hide 5000 ms after showing; a new one replaces the old and gets a full 5 s", async () => {
    const fake = await renderApp();
    fake.push("threat_detected", makeEvent({ description: "uno" }));
    await advance(3000);
    expect(toast()!.textContent).toBe("🚨 uno");

    fake.push("threat_detected", makeEvent({ description: "dos" }));
    await advance();
    expect(screen.getAllByRole("status")).toHaveLength(1);
    expect(toast()!.textContent).toBe("🚨 dos");

    await advance(4999); // past the first toast's end
    expect(toast()!.textContent).toBe("🚨 dos");
    await advance(1);
    expect(toast()).toBeNull();
  });

  it.each([
    ["critical", "rgb(239, 68, 68)"],
    ["error", "rgb(239, 68, 68)"],
    ["warning", "rgb(234, 179, 8)"],
    ["success", "rgb(34, 197, 94)"],
    ["info", "rgb(34, 211, 238)"],
    ["odd", "rgb(34, 211, 238)"],
  ])("type %s is drawn in its colour", (type, colour) => {
    render(<Toast toast={{ id: 1, message: "m", type }} />);
    expect(screen.getByRole("status").style.borderLeft).toBe(`4px solid ${colour}`);
  });
});

describe("protection toggle", () => {
  it.each([
    ["disabled", "cmd_start_protection", "🛡️ Protección activada — monitorizando tu sistema", "success"],
    ["paused", "cmd_start_protection", "🛡️ Protección activada — monitorizando tu sistema", "success"],
    ["active", "cmd_stop_protection", "Protección pausada", "warning"],
  ])("with status %s calls %s, toasts and refreshes", async (status, cmd, text, type) => {
    const fake = await renderApp((f) => f.answer("cmd_get_stats", { ...activeStats, status }));
    const button = screen.getByRole("button", { name: status === "active" ? "⏸ PAUSAR" : "▶ ACTIVAR" });
    await click(button);
    expect(fake.count(cmd)).toBe(1);
    expect(fake.count("cmd_get_stats")).toBe(2);
    expect(toast()!.textContent).toBe(text);
    expect(toast()!.dataset.toastType).toBe(type);
  });

  it("reads ... and cannot be clicked while the call is under way", async () => {
    const fake = await renderApp();
    const held = fake.hold("cmd_start_protection");
    await click(screen.getByRole("button", { name: "▶ ACTIVAR" }));
    const busy = screen.getByRole("button", { name: "..." }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    await click(busy);
    expect(fake.count("cmd_start_protection")).toBe(1);

    fake.answer("cmd_get_stats", activeStats);
    await held.ok("Protección activada");
    await advance();
    expect(screen.getByRole("button", { name: "⏸ PAUSAR" })).toBeTruthy();
  });

  it("shows the refusal after 'Error: ', skips the refresh and keeps the status", async () => {
    const fake = await renderApp((f) => f.fail("cmd_start_protection", "Motor no disponible"));
    await click(screen.getByRole("button", { name: "▶ ACTIVAR" }));
    expect(toast()!.textContent).toBe("Error: Motor no disponible");
    expect(toast()!.dataset.toastType).toBe("error");
    expect(fake.count("cmd_get_stats")).toBe(1);
    expect(screen.getByRole("button", { name: "▶ ACTIVAR" })).toBeTruthy();
  });
});

describe("clearing the history", () => {
  it("empties every list at once and a later threat is the only record", async () => {
    const fake = await renderApp((f) => f.answer("cmd_get_events", [makeEvent(), makeEvent()]));
    await goTo(/^Eventos/);
    fake.answer("cmd_get_events", []);
    await click(screen.getByRole("button", { name: "🗑 Limpiar" }));
    expect(fake.count("cmd_clear_events")).toBe(1);
    expect(screen.getByText("Sin eventos que mostrar")).toBeTruthy();
    expect(nav(/^Eventos/).textContent).toBe("Eventos");
    await goTo("Dashboard");
    expect(screen.getByText("Sin amenazas detectadas")).toBeTruthy();

    fake.push("threat_detected", makeEvent({ description: "nuevo" }));
    await advance();
    await goTo(/^Eventos/);
    expect(screen.getAllByTestId("event-row")).toHaveLength(1);
  });

  it("drops a poll that was under way when the list was cleared", async () => {
    const fake = await renderApp((f) => f.answer("cmd_get_events", [makeEvent()]));
    await goTo(/^Eventos/);
    const inFlight = fake.hold("cmd_get_events");
    await advance(POLL_MS);
    await click(screen.getByRole("button", { name: "🗑 Limpiar" }));
    await inFlight.ok([makeEvent()]);
    await advance();
    expect(nav(/^Eventos/).textContent).toBe("Eventos");
  });

  it("keeps the list and says nothing when the back end refuses", async () => {
    await renderApp((f) => f.answer("cmd_get_events", [makeEvent()]).fail("cmd_clear_events", "no"));
    await goTo(/^Eventos/);
    await click(screen.getByRole("button", { name: "🗑 Limpiar" }));
    expect(screen.getAllByTestId("event-row")).toHaveLength(1);
    expect(toast()).toBeNull();
  });
});

describe("client of the system service", () => {
  const LOST = "Sin conexión con el servicio del sistema";
  const asClient = (f: FakeBackend) =>
    f.answer("cmd_get_platform", { os: "linux", service: true }).answer("cmd_get_stats", activeStats);

  it("says so under the status only when the back end is the service", async () => {
    await renderApp(asClient);
    expect(screen.getByText("PROTECCIÓN ACTIVA")).toBeTruthy();
    expect(screen.getByTestId("service-line").textContent).toBe("Servicio del sistema");
    cleanup();
    await renderApp((f) => f.answer("cmd_get_platform", { os: "linux" }));
    expect(screen.queryByTestId("service-line")).toBeNull();
  });

  it("shows an unknown state with the reason while the service cannot be reached, and recovers", async () => {
    const fake = await renderApp(asClient);
    expect(statusText()).toBe("active");
    for (const cmd of ["cmd_get_stats", "cmd_get_events", "cmd_get_config", "cmd_get_health"])
      fake.fail(cmd, LOST);
    await advance(POLL_MS);
    expect(statusText()).toBe("error");
    expect(screen.queryByText("PROTECCIÓN ACTIVA")).toBeNull();
    expect(screen.queryByText("PROTECCIÓN DESACTIVADA")).toBeNull();
    expect(screen.getByText("ESTADO DESCONOCIDO")).toBeTruthy();
    expect(screen.getByTestId("status-line").textContent).toBe(LOST);
    expect(screen.getByTestId("service-line")).toBeTruthy();

    fake
      .answer("cmd_get_stats", activeStats)
      .answer("cmd_get_events", [])
      .answer("cmd_get_config", defaultConfig())
      .answer("cmd_get_health", defaultHealth());
    await advance(POLL_MS);
    expect(statusText()).toBe("active");
    expect(screen.queryByText("ESTADO DESCONOCIDO")).toBeNull();
  });

  it("for a user who may not configure: status and events stand, settings are read-only", async () => {
    const event = makeEvent();
    const fake = await renderApp((f) =>
      asClient(f)
        .answer("cmd_get_events", [event])
        .answer("cmd_get_health", { ...defaultHealth(), can_configure: false })
        .fail("cmd_get_config", "Acceso denegado"),
    );
    expect(statusText()).toBe("active");
    expect(nav(/^Eventos/).textContent).toBe("Eventos (1)");

    await goTo("Configuración");
    expect(screen.getByTestId("settings-read-only").textContent).toContain(
      "Solo un administrador puede cambiar la configuración del servicio",
    );
    expect(screen.queryByRole("button", { name: /Guardar configuración/ })).toBeNull();
    expect(screen.queryByRole("button", { name: /Añadir carpeta/ })).toBeNull();
    for (const input of screen.getAllByRole("textbox")) {
      expect((input as HTMLInputElement).disabled).toBe(true);
    }
    const toggle = screen.getByRole("switch", { name: "Iniciar con la sesión" });
    await click(toggle);
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(toggle.getAttribute("aria-disabled")).toBe("true");
    expect(fake.count("cmd_save_config")).toBe(0);
  });

  it("shows settings it can read as read-only too, folders included", async () => {
    await renderApp((f) =>
      asClient(f).answer("cmd_get_health", { ...defaultHealth(), can_configure: false }),
    );
    await goTo("Configuración");
    const folders = screen.getAllByLabelText(/^Carpeta /) as HTMLInputElement[];
    expect(folders.map((f) => [f.value, f.disabled])).toEqual(
      defaultConfig().monitored_paths.map((p) => [p, true]),
    );
    expect(screen.queryByRole("button", { name: /Quitar carpeta/ })).toBeNull();
    expect((screen.getByLabelText("Bot Token") as HTMLInputElement).disabled).toBe(true);
  });
});
