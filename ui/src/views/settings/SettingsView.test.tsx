import { describe, expect, it } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import { advance, click, goTo, renderApp, toast } from "../../test/app";
import { defaultConfig, type FakeBackend } from "../../bridge/testing";
import { TOAST_ROOM } from "../../theme";
import { POLL_MS } from "../../App";
import type { AppConfig } from "../../types";

const loaded: AppConfig = {
  ...defaultConfig(),
  telegram_token: "123:abc",
  telegram_chat_id: null,
  protection_active: true,
  honeypot_paths: ["C:\\h1", "C:\\h2"],
  monitored_paths: ["C:\\a", "C:\\b"],
};

const token = () => screen.getByLabelText("Bot Token") as HTMLInputElement;
const chat = () => screen.getByLabelText("Chat ID") as HTMLInputElement;
const folders = () => screen.queryAllByLabelText(/^Carpeta /) as HTMLInputElement[];
const type = (input: HTMLElement, value: string) => fireEvent.change(input, { target: { value } });
const button = (name: string) => screen.getByRole("button", { name });
const saveButton = () => screen.getByRole("button", { name: /Guardar configuración|Guardado/ });

async function openSettings(config: AppConfig = loaded) {
  const fake = await renderApp((f) => f.answer("cmd_get_config", config));
  await goTo("Configuración");
  return fake;
}

describe("form", () => {
  it("starts empty before the first settings arrive and fills once when they do", async () => {
    const fake = await renderApp((f) => {
      f.hold("cmd_get_config");
    });
    await goTo("Configuración");
    expect(token().value).toBe("");
    expect(token().type).toBe("password");
    expect(chat().placeholder).toBe("-100123456789");
    expect(folders()).toHaveLength(0);

    fake.answer("cmd_get_config", loaded);
    await advance(POLL_MS);
    expect(token().value).toBe("123:abc");
    expect(folders().map((f) => f.value)).toEqual(["C:\\a", "C:\\b"]);
  });

  it("keeps edits across polls and saves them with the untouched members as loaded", async () => {
    const fake = await openSettings();
    type(token(), "999:edited");
    fireEvent.click(screen.getByRole("switch", { name: "Iniciar con Windows" }));
    fake.answer("cmd_get_config", { ...loaded, telegram_token: "from-backend", monitored_paths: [] });
    await advance(POLL_MS * 3);
    expect(token().value).toBe("999:edited");
    expect(folders()).toHaveLength(2);

    await click(saveButton());
    expect(fake.argsOf("cmd_save_config")).toEqual([
      { config: { ...loaded, telegram_token: "999:edited", start_with_windows: true } },
    ]);
  });

  it("discards edits when the view is left and refills from the latest settings", async () => {
    const fake = await openSettings();
    type(token(), "unsaved");
    fake.answer("cmd_get_config", { ...loaded, telegram_token: "newer" });
    await advance(POLL_MS);
    await goTo("Dashboard");
    await goTo("Configuración");
    expect(token().value).toBe("newer");
  });

  it("stores an emptied field as empty text and leaves an untouched absent one absent", async () => {
    const fake = await openSettings();
    expect(chat().value).toBe("");
    type(token(), "");
    await click(saveButton());
    const sent = fake.argsOf("cmd_save_config")[0].config as AppConfig;
    expect(sent.telegram_token).toBe("");
    expect(sent.telegram_chat_id).toBeNull();
  });

  it("edits, removes and adds folders; an added folder is saved empty", async () => {
    const fake = await openSettings();
    type(folders()[1], "D:\\trabajo");
    fireEvent.click(button("Quitar carpeta 1"));
    expect(folders().map((f) => f.value)).toEqual(["D:\\trabajo"]);
    fireEvent.click(button("+ Añadir carpeta"));
    await click(saveButton());
    fireEvent.click(button("Quitar carpeta 1"));
    fireEvent.click(button("Quitar carpeta 1"));
    await click(saveButton());
    expect(fake.argsOf("cmd_save_config").map((a) => (a.config as AppConfig).monitored_paths)).toEqual([
      ["D:\\trabajo", ""],
      [],
    ]);
  });

  it("lists trusted programs (none when the settings lack the key) and saves the edits", async () => {
    const fake = await openSettings();
    const programs = () => screen.queryAllByLabelText(/^Programa /) as HTMLInputElement[];
    expect(screen.getByText(/Programas de confianza/)).toBeTruthy();
    expect(programs()).toEqual([]);
    fireEvent.click(button("+ Añadir programa"));
    type(programs()[0], "/usr/bin/rsync");
    await click(saveButton());
    expect((fake.argsOf("cmd_save_config")[0].config as AppConfig).trusted_programs).toEqual([
      "/usr/bin/rsync",
    ]);
  });

  it("switches only the form until saved; a missing value shows as off", async () => {
    const fake = await openSettings({ ...loaded, auto_kill_process: undefined } as unknown as AppConfig);
    const kill = screen.getByRole("switch", { name: "Matar proceso automáticamente al detectar amenaza" });
    expect(kill.getAttribute("aria-checked")).toBe("false");
    expect((kill.firstChild as HTMLElement).style.left).toBe("2px");
    await click(kill);
    expect(kill.getAttribute("aria-checked")).toBe("true");
    expect(kill.style.background).toBe("rgb(34, 211, 238)");
    expect(fake.count("cmd_save_config")).toBe(0);
  });
});

describe("saving", () => {
  it("saves, then sets autostart, then shows the saved mark for 2 s", async () => {
    const fake = await openSettings({ ...loaded, start_with_windows: true });
    await click(saveButton());
    const order = fake.calls.map((c) => c.cmd).filter((c) => c === "cmd_save_config" || c === "cmd_set_autostart");
    expect(order).toEqual(["cmd_save_config", "cmd_set_autostart"]);
    expect(fake.argsOf("cmd_set_autostart")).toEqual([{ enable: true }]);
    expect(toast()!.textContent).toBe("Configuración guardada");
    expect(toast()!.dataset.toastType).toBe("success");
    expect(saveButton().textContent).toBe("✅ Guardado");
    expect(saveButton().style.background).toBe("rgb(34, 197, 94)");

    await advance(1999);
    expect(saveButton().textContent).toBe("✅ Guardado");
    await advance(1);
    expect(saveButton().textContent).toBe("💾 Guardar configuración");
    expect(saveButton().style.background).toBe("rgb(34, 211, 238)");
  });

  it("makes the saved record the page's settings at once", async () => {
    const fake = await openSettings();
    fake.hold("cmd_get_config"); // the next poll brings nothing
    type(chat(), "-42");
    await click(saveButton());
    await goTo("Dashboard");
    await goTo("Configuración");
    expect(chat().value).toBe("-42");
  });

  it("stops after a refused save: error toast, no autostart call, no saved mark", async () => {
    const fake = await openSettings();
    fake.fail("cmd_save_config", "no se pudo escribir config.json");
    await click(saveButton());
    expect(toast()!.textContent).toBe("Error al guardar: no se pudo escribir config.json");
    expect(toast()!.dataset.toastType).toBe("error");
    expect(fake.count("cmd_set_autostart")).toBe(0);
    expect(saveButton().textContent).toBe("💾 Guardar configuración");
  });

  it("shows a refused autostart after 'Error: ' and no saved mark", async () => {
    const fake = await openSettings();
    fake.fail("cmd_set_autostart", "registro no disponible");
    await click(saveButton());
    expect(toast()!.textContent).toBe("Error: registro no disponible");
    expect(toast()!.dataset.toastType).toBe("error");
    expect(saveButton().textContent).toBe("💾 Guardar configuración");
  });

  it("a save before the settings arrive sends the empty form and reports the refusal", async () => {
    const fake = await renderApp((f) => {
      f.hold("cmd_get_config");
      f.fail("cmd_save_config", "invalid args `config` for command `cmd_save_config`: missing field");
    });
    await goTo("Configuración");
    await click(saveButton());
    expect(fake.argsOf("cmd_save_config")).toEqual([{ config: {} }]);
    expect(toast()!.textContent).toMatch(/^Error al guardar: invalid args/);
  });
});

describe("hardening", () => {
  const GREEN = "rgb(34, 197, 94)";
  const CYAN = "rgb(34, 211, 238)";
  const RED = "rgb(239, 68, 68)";
  const message = () => screen.queryByTestId("hardening-message");

  it.each([
    ["🔧 Aplicar hardening", "cmd_apply_hardening", "Aplicando hardening...", "Hardening aplicado correctamente", "✅ Hardening aplicado correctamente", GREEN],
    ["↩ Revertir cambios", "cmd_revert_hardening", "Revirtiendo cambios...", "Hardening revertido", "↩ Hardening revertido", CYAN],
  ])("%s: pending text in red, then the reply in its colour", async (label, cmd, pending, reply, shown, colour) => {
    const fake = await openSettings();
    expect(message()).toBeNull();
    const held = fake.hold(cmd);
    await click(button(label));
    expect(message()!.textContent).toBe(pending);
    expect(message()!.style.color).toBe(RED);
    await held.ok(reply);
    await advance();
    expect(message()!.textContent).toBe(shown);
    expect(message()!.style.color).toBe(colour);
  });

  it.each([
    ["🔧 Aplicar hardening", "cmd_apply_hardening", "Error en hardening: acceso denegado"],
    ["↩ Revertir cambios", "cmd_revert_hardening", "Error al revertir: acceso denegado"],
  ])("%s refused: the error after ❌ in red", async (label, cmd, text) => {
    const fake = await openSettings();
    fake.fail(cmd, text);
    await click(button(label));
    expect(message()!.textContent).toBe("❌ " + text);
    expect(message()!.style.color).toBe(RED);
  });

  it("the message does not survive leaving the view", async () => {
    await openSettings();
    await click(button("🔧 Aplicar hardening"));
    await goTo("Dashboard");
    await goTo("Configuración");
    expect(message()).toBeNull();
  });
});

describe("platform texts", () => {
  const hardeningButtons = () =>
    screen.queryAllByRole("button", { name: /Aplicar hardening|Revertir cambios/ });
  const autostart = () => screen.getByRole("switch", { name: /^Iniciar con/ });

  it.each<[string, (fake: FakeBackend) => void]>([
    ["not answered yet", (f) => void f.hold("cmd_get_platform")],
    ["refused", (f) => void f.fail("cmd_get_platform", "comando desconocido: cmd_get_platform")],
    ["windows", (f) => void f.answer("cmd_get_platform", { os: "windows" })],
    ["something else", (f) => void f.answer("cmd_get_platform", { os: "macos" })],
    ["no record", (f) => void f.answer("cmd_get_platform", "linux")],
  ])("with the platform %s: the Windows texts", async (_, script) => {
    await renderApp((f) => {
      f.answer("cmd_get_config", loaded);
      script(f);
    });
    await goTo("Configuración");
    expect(hardeningButtons()).toHaveLength(2);
    expect(screen.queryByText("El hardening de Windows no se aplica en Linux")).toBeNull();
    expect(autostart().getAttribute("aria-label")).toBe("Iniciar con Windows");
  });

  it("on Linux: no hardening buttons, autostart with the session, saved as before", async () => {
    const fake = await renderApp((f) =>
      f.answer("cmd_get_config", loaded).answer("cmd_get_platform", { os: "linux" }),
    );
    await goTo("Configuración");
    expect(hardeningButtons()).toHaveLength(0);
    expect(screen.getByText("El hardening de Windows no se aplica en Linux")).toBeTruthy();
    expect(screen.getByText("Iniciar con la sesión")).toBeTruthy();
    await click(autostart());
    await click(saveButton());
    expect(fake.argsOf("cmd_set_autostart")).toEqual([{ enable: true }]);
    expect(fake.count("cmd_apply_hardening") + fake.count("cmd_revert_hardening")).toBe(0);
  });
});

describe("layout", () => {
  it("scrolls the content area under a fixed header, with room below the save button for the toast", async () => {
    await openSettings();
    await click(saveButton());
    const content = screen.getByTestId("content");
    expect(content.contains(saveButton())).toBe(true);
    expect(content.style.overflowY).toBe("auto");
    expect(content.style.minHeight).toBe("0px");
    expect(content.parentElement!.style.height).toBe("100vh");
    expect(content.parentElement!.style.overflow).toBe("hidden");
    // The toast sits in the bottom right corner, over the room the content
    // area leaves under its last control.
    const t = toast()!;
    expect([t.style.position, t.style.bottom, t.style.right]).toEqual(["fixed", "24px", "24px"]);
    expect(content.contains(t)).toBe(false);
    expect(parseInt(content.style.paddingBottom)).toBeGreaterThanOrEqual(TOAST_ROOM);
    expect(saveButton().textContent).toBe("✅ Guardado");
  });
});
