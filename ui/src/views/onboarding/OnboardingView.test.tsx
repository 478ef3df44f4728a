import { describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { OnboardingView } from "./OnboardingView";
import { WINDOWS_STEPS } from "./steps";
import { STORAGE_KEY } from "./storage";
import { advance, goTo, renderApp } from "../../test/app";
import type { Held } from "../../bridge/testing";
import type { Platform } from "../../types";

const GREEN = "rgb(34, 197, 94)";
const CYAN = "rgb(34, 211, 238)";
const BORDER = "rgb(42, 42, 58)";

function show(stored?: string, platform: Platform = "windows") {
  if (stored !== undefined) window.localStorage.setItem(STORAGE_KEY, stored);
  const onNavigate = vi.fn();
  render(<OnboardingView platform={platform} onNavigate={onNavigate} />);
  return onNavigate;
}

const card = (id: string) => screen.getByTestId(`step-${id}`);
const row = (id: string) => within(card(id)).getAllByRole("button")[0];
const progress = () => [
  screen.getByTestId("progress-line").textContent,
  screen.getByTestId("progress-percent").textContent,
];
const stored = () => JSON.parse(window.localStorage.getItem(STORAGE_KEY) ?? "null");
const open = (id: string) => fireEvent.click(row(id));
const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));

describe("progress", () => {
  it.each([
    ["nothing stored", undefined, "0 de 5 pasos completados", "0%"],
    ["an unreadable value", "{oops", "0 de 5 pasos completados", "0%"],
    ["an array", '["telegram"]', "0 de 5 pasos completados", "0%"],
    ["two steps", '{"protection":true,"telegram":true}', "2 de 5 pasos completados", "40%"],
    ["a member that is not true, and an unknown one", '{"telegram":"yes","bogus":true,"test":true}', "1 de 5 pasos completados", "20%"],
  ])("reads %s", (_, value, line, percent) => {
    show(value);
    expect(progress()).toEqual([line, percent]);
    expect(screen.getByText("🚀 Primeros pasos")).toBeTruthy();
  });

  it("rounds the percent: three of five is 60%, and the bar follows it", () => {
    show('{"protection":true,"telegram":true,"hardening":true}');
    expect(progress()[1]).toBe("60%");
    expect(screen.getByTestId("progress-fill").style.width).toBe("60%");
  });
});

describe("steps", () => {
  it("marks the next step and dims the ones after it", () => {
    show();
    expect(within(card("protection")).getByText("Siguiente")).toBeTruthy();
    expect(card("protection").style.borderLeft).toBe(`3px solid ${CYAN}`);
    expect(card("protection").style.opacity).toBe("1");
    for (const id of ["telegram", "hardening", "honeypots", "test"]) {
      expect(card(id).style.opacity).toBe("0.5");
      expect(card(id).style.borderLeft).toBe(`3px solid ${BORDER}`);
    }
  });

  it("with only telegram completed no card is the next step, and the others look as described", () => {
    show('{"telegram":true}');
    expect(screen.queryByText("Siguiente")).toBeNull();
    expect(card("protection").style.opacity).toBe("1");
    expect(card("protection").style.borderLeft).toBe(`3px solid ${BORDER}`);
    expect(card("telegram").style.borderLeft).toBe(`3px solid ${GREEN}`);
    expect(within(card("telegram")).getByText("Completado")).toBeTruthy();
    expect(within(card("telegram")).getByText("✓")).toBeTruthy();
    expect(within(card("telegram")).getByText("Configura alertas Telegram").style.textDecoration).toBe("line-through");
    for (const id of ["hardening", "honeypots", "test"]) expect(card(id).style.opacity).toBe("0.5");
  });

  it("opens one step at a time and closes the open one on a second click", () => {
    show();
    open("telegram");
    expect(row("telegram").textContent).toContain("▲");
    expect(screen.getByText(/^💡 ¿Cómo crear un bot\?/)).toBeTruthy();
    open("honeypots");
    expect(screen.queryByText(/¿Cómo crear un bot/)).toBeNull();
    expect(screen.getByText("PowerShell")).toBeTruthy();
    expect(screen.getByText(/!brenix_protected\.docx/).textContent!.split("\n")).toEqual([
      'Get-ChildItem -Path $env:USERPROFILE -Recurse -Force -Filter "!brenix_protected.docx" 2>$null',
      "",
      "Debes ver 2 archivos con atributos ---hs- en Desktop y Documents.",
    ]);
    open("honeypots");
    expect(screen.queryByText("PowerShell")).toBeNull();
    expect(row("honeypots").textContent).toContain("▼");
  });

  it("shows the detection test line for line with its note", () => {
    show();
    open("test");
    const code = screen.getByText(/Test completado/).textContent!;
    expect(code.split("\n")).toHaveLength(9);
    expect(code.split("\n")[3]).toBe("    $bytes = New-Object byte[] 8192");
    expect(
      screen.getByText(
        '💡 Después limpia: Remove-Item -Recurse -Force "$env:USERPROFILE\\Documents\\brenix_test"',
      ),
    ).toBeTruthy();
  });

  it("the action button goes to the step's view", () => {
    const onNavigate = show();
    open("telegram");
    press("Ir a Configuración →");
    expect(onNavigate).toHaveBeenCalledWith("settings");
    open("protection");
    press("Ir al Dashboard →");
    expect(onNavigate).toHaveBeenLastCalledWith("dashboard");
    open("test");
    expect(screen.queryByRole("button", { name: /^Ir a/ })).toBeNull();
  });

  it("marking stores the set and closes the step; unmarking stores it again", () => {
    show();
    open("hardening");
    press("✓ Marcar como completado");
    expect(stored()).toEqual({ hardening: true });
    expect(screen.queryByRole("button", { name: "✓ Marcar como completado" })).toBeNull();
    expect(progress()[0]).toBe("1 de 5 pasos completados");

    open("hardening");
    expect(screen.queryByRole("button", { name: "Ir a Configuración →" })).toBeNull();
    press("↩ Desmarcar");
    expect(stored()).toEqual({});
    expect(progress()[0]).toBe("0 de 5 pasos completados");
  });

  it("all five marked: the complete state, and Reiniciar guía starts over", () => {
    show(JSON.stringify(Object.fromEntries(WINDOWS_STEPS.map((s) => [s.id, true]))));
    expect(screen.getByText("✅ ¡Configuración completa!")).toBeTruthy();
    expect(progress()).toEqual(["Tu equipo está completamente protegido.", "100%"]);
    expect(screen.getByTestId("progress-percent").style.color).toBe(GREEN);
    expect(screen.getByTestId("progress-card").style.borderTop).toBe(`3px solid ${GREEN}`);
    expect(screen.getByText(/está completamente configurado/)).toBeTruthy();

    press("Reiniciar guía");
    expect(progress()).toEqual(["0 de 5 pasos completados", "0%"]);
    expect(stored()).toEqual({});
    expect(screen.getByTestId("progress-card").style.borderTop).toBe(`3px solid ${CYAN}`);
  });

  it("keeps working for the open view when storage refuses", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    show();
    open("protection");
    press("✓ Marcar como completado");
    expect(progress()[0]).toBe("1 de 5 pasos completados");
  });
});

it("is reached only from the navigation and keeps its progress across views", async () => {
  await renderApp();
  expect(screen.queryByTestId("progress-card")).toBeNull();
  await goTo("🚀 Primeros pasos");
  open("protection");
  press("✓ Marcar como completado");
  open("telegram");
  await goTo("Dashboard");
  await goTo("🚀 Primeros pasos");
  expect(progress()[0]).toBe("1 de 5 pasos completados");
  expect(screen.queryByText(/¿Cómo crear un bot/)).toBeNull();
});

describe("on Linux", () => {
  const ids = () => screen.getAllByTestId(/^step-/).map((c) => c.dataset.testid!.slice(5));

  it("replaces the Windows-only steps by folder choice, a coverage check and shell commands", () => {
    const onNavigate = show(undefined, "linux");
    expect(ids()).toEqual(["protection", "telegram", "folders", "watched", "honeypots", "test"]);
    expect(progress()).toEqual(["0 de 6 pasos completados", "0%"]);
    expect(screen.queryByText(/PowerShell|Windows/)).toBeNull();

    open("folders");
    press("Ir a Configuración →");
    expect(onNavigate).toHaveBeenLastCalledWith("settings");
    open("watched");
    press("Ir al Dashboard →");
    expect(onNavigate).toHaveBeenLastCalledWith("dashboard");

    open("honeypots");
    expect(screen.getByText("Terminal")).toBeTruthy();
    expect(screen.getByText(/brenix_protected/).textContent!.split("\n")[0]).toBe(
      "find ~ -name '!brenix_protected.docx' 2>/dev/null",
    );
    open("test");
    const code = screen.getByText(/Test completado/).textContent!;
    expect(code).toContain("head -c 8192 /dev/urandom > ~/Documentos/brenix_test/test_$i.docx");
    expect(code).toContain("sleep 0.3");
    expect(screen.getByText("💡 Después limpia: rm -r ~/Documentos/brenix_test")).toBeTruthy();
  });

  it("keeps the progress of a user who switches: shared steps count, the others stay stored", () => {
    show('{"telegram":true,"hardening":true,"test":true}', "linux");
    expect(progress()[0]).toBe("2 de 6 pasos completados");
    open("folders");
    press("✓ Marcar como completado");
    expect(stored()).toEqual({ telegram: true, hardening: true, test: true, folders: true });
    cleanup();

    show(undefined, "windows");
    expect(progress()[0]).toBe("3 de 5 pasos completados");
  });
});

it("follows the back end's platform, Windows until it answers", async () => {
  let platform!: Held;
  await renderApp((f) => {
    platform = f.hold("cmd_get_platform");
  });
  await goTo("🚀 Primeros pasos");
  expect(screen.getByTestId("step-hardening")).toBeTruthy();
  await platform.ok({ os: "linux" });
  await advance();
  expect(screen.queryByTestId("step-hardening")).toBeNull();
  expect(screen.getByTestId("step-folders")).toBeTruthy();
});
