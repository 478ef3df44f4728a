import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { DashboardView } from "./DashboardView";
import { defaultHealth, defaultStats, makeEvent } from "../../bridge/testing";
import type { Health, ProtectionStats, ThreatEvent } from "../../types";

const GREEN = "rgb(34, 197, 94)";
const RED = "rgb(239, 68, 68)";

function show(
  stats: ProtectionStats | null,
  events: ThreatEvent[] = [],
  loading = false,
  health: Health | null = null,
) {
  const onToggle = vi.fn();
  render(
    <DashboardView
      stats={stats}
      events={events}
      health={health}
      onToggleProtection={onToggle}
      loading={loading}
    />,
  );
  return onToggle;
}

const statNumbers = () =>
  ["Amenazas bloqueadas", "Archivos vigilados", "Honeypots activos", "Uptime (horas)"].map(
    (label) => screen.getByText(label).previousElementSibling!.textContent,
  );

const rows = () => screen.queryAllByTestId("event-row");

describe("status card", () => {
  it.each([
    ["no stats yet", null, "⚫", "PROTECCIÓN DESACTIVADA"],
    ["disabled", defaultStats(), "⚫", "PROTECCIÓN DESACTIVADA"],
    ["an unknown status", { ...defaultStats(), status: "weird" }, "⚫", "PROTECCIÓN DESACTIVADA"],
    ["paused", { ...defaultStats(), status: "paused" }, "⚫", "PROTECCIÓN PAUSADA"],
  ])("with %s shows the switched-off form", (_, stats, icon, title) => {
    const onToggle = show(stats);
    expect(screen.getByText(icon)).toBeTruthy();
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText("Activa la protección para comenzar a monitorizar")).toBeTruthy();
    expect(statNumbers()).toEqual(["0", "0", "0", "0.0"]);
    const button = screen.getByRole("button", { name: "▶ ACTIVAR" });
    expect(button.style.background).toBe(GREEN);
    button.click();
    expect(onToggle).toHaveBeenCalledTimes(1);
  });

  it("when active shows grouped files and the uptime rounded to one decimal", () => {
    show({ ...defaultStats(), status: "active", files_monitored: 12345, uptime_hours: 1.26, threats_blocked: 7, honeypots_active: 2 });
    expect(screen.getByText("🛡️")).toBeTruthy();
    expect(screen.getByText("PROTECCIÓN ACTIVA")).toBeTruthy();
    expect(screen.getByText(/^Monitorizando 12\D345 archivos · Uptime 1\.3h$/)).toBeTruthy();
    expect(statNumbers()).toEqual(["7", expect.stringMatching(/^12\D345$/), "2", "1.3"]);
    expect(screen.getByRole("button", { name: "⏸ PAUSAR" }).style.background).toBe(RED);
  });

  it("counts a missing counter as 0", () => {
    show({ status: "active" } as ProtectionStats);
    expect(statNumbers()).toEqual(["0", "0", "0", "0.0"]);
  });

  it("reads ... and is disabled while loading", () => {
    show({ ...defaultStats(), status: "active" }, [], true);
    const button = screen.getByRole("button", { name: "..." }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
  });
});

describe("latest threats", () => {
  it("with none: the all-clear and, when not active, the hint", () => {
    show(defaultStats());
    expect(screen.getByText("Sin amenazas detectadas")).toBeTruthy();
    expect(screen.getByText("Activa la protección para comenzar")).toBeTruthy();
  });

  it("with none while active: no hint", () => {
    show({ ...defaultStats(), status: "active" });
    expect(screen.getByText("Sin amenazas detectadas")).toBeTruthy();
    expect(screen.queryByText("Activa la protección para comenzar")).toBeNull();
  });

  it("keeps the newest record of each path, type and description; the badge counts them all", () => {
    const same = { file_path: "C:\\a.docx", threat_type: "MassEncryption", description: "mismo" };
    const events = [
      makeEvent({ ...same, timestamp: "2024-05-01 10:00:00" }),
      makeEvent({ ...same, timestamp: "2024-05-01 11:00:00" }),
      makeEvent({ ...same, timestamp: "2024-05-01 12:00:00" }),
    ];
    show(defaultStats(), events);
    expect(rows()).toHaveLength(1);
    expect(within(rows()[0]).getByText("2024-05-01 12:00:00")).toBeTruthy();
    expect(screen.getByText("3").style.color).toBe(RED);
  });

  it("tells apart records that differ in any one of path, type or description", () => {
    const base = { file_path: "C:\\a|b", threat_type: "MassEncryption", description: "x" };
    show(defaultStats(), [
      makeEvent(base),
      makeEvent({ ...base, file_path: "C:\\a" }),
      makeEvent({ ...base, threat_type: "HighEntropyFile" }),
      makeEvent({ ...base, description: "y" }),
      // Same text when joined with a separator, different fields.
      makeEvent({ ...base, file_path: "C:\\a", description: "b|x" }),
    ]);
    expect(rows()).toHaveLength(5);
  });

  it("shows the ten newest of fifteen distinct records, newest first", () => {
    const events = Array.from({ length: 15 }, (_, i) => makeEvent({ description: `amenaza ${i}` }));
    show(defaultStats(), events);
    const descriptions = rows().map((r) => r.children[1].children[1].textContent);
    expect(descriptions).toEqual(Array.from({ length: 10 }, (_, i) => `amenaza ${14 - i}`));
    expect(screen.getByText("15")).toBeTruthy();
  });

  it("draws a row with its icon, severity, time, action, path and entropy", () => {
    show(defaultStats(), [
      makeEvent({
        threat_type: "HighEntropyFile",
        severity: "Medium",
        timestamp: "2024-05-01 13:45:09",
        action_taken: "Logged",
        file_path: "C:\\docs\\x.bin",
        entropy: 7.9634,
      }),
    ]);
    const row = within(rows()[0]);
    expect(row.getByText("📊")).toBeTruthy();
    expect(row.getByText("Medium").style.color).toBe("rgb(234, 179, 8)");
    expect(row.getByText("2024-05-01 13:45:09")).toBeTruthy();
    expect(row.getByText("Logged")).toBeTruthy();
    expect(row.getByText("📁 C:\\docs\\x.bin")).toBeTruthy();
    expect(row.getByText("Entropía: 7.96 bits/byte")).toBeTruthy();
    expect(rows()[0].style.borderLeft).toBe("3px solid rgb(234, 179, 8)");
  });

  it.each([null, 0])("has no entropy line when the entropy is %s", (entropy) => {
    show(defaultStats(), [makeEvent({ entropy })]);
    expect(within(rows()[0]).queryByText(/Entropía/)).toBeNull();
  });
});

describe("health band", () => {
  const active = { ...defaultStats(), status: "active" };
  const report = (overrides: Partial<Health> = {}): Health => ({
    watcher: "inotify",
    watcher_error: null,
    folders: [
      { path: "/home/u/Documentos", state: "watched", reason: null },
      { path: "/home/u/Nada", state: "missing", reason: "No such file or directory" },
      { path: "/srv/x", state: "refused", reason: "No space left on device" },
      { path: "/srv/y", state: "partial", reason: "3 subcarpetas sin vigilar: No space left on device" },
    ],
    folders_watched: 2,
    folders_not_watched: 2,
    watches_refused: 3,
    queue_overflows: 0,
    unreadable_files: 0,
    token_unreadable: false,
    can_configure: true,
    ...overrides,
  });
  const band = () => screen.queryByTestId("health-band");
  const list = () => screen.queryByTestId("health-list");
  const items = () => within(list()!).getAllByRole("listitem").map((li) => li.textContent);

  it.each([
    ["protection is not active", defaultStats(), report()],
    ["protection is paused", { ...defaultStats(), status: "paused" }, report()],
    ["the report is not known", active, null],
    ["every folder is watched", active, defaultHealth()],
    ["only inactive folders are reported beside watched ones", active, {
      ...defaultHealth(),
      folders: [...defaultHealth().folders, { path: "/x", state: "inactive", reason: null }],
    }],
  ])("is absent when %s", (_, stats, health) => {
    show(stats, [], false, health);
    expect(band()).toBeNull();
  });

  it("counts the folders not watched and lists each with why when clicked", () => {
    show(active, [], false, report({ unreadable_files: 4, token_unreadable: true }));
    expect(band()!.previousElementSibling).toBe(screen.getByTestId("status-card"));
    expect(screen.getByText("⚠️ 3 carpetas no vigiladas")).toBeTruthy();
    expect(list()).toBeNull();

    fireEvent.click(band()!);
    expect(items()).toEqual([
      "/home/u/Nada — no existe",
      "/srv/x — rechazada: No space left on device",
      "/srv/y — vigilada en parte: 3 subcarpetas sin vigilar: No space left on device",
      "4 archivos ilegibles",
      "Token de Telegram ilegible: vuelve a introducirlo en Configuración",
    ]);
    expect(screen.getByRole("button", { expanded: true })).toBeTruthy();

    fireEvent.click(band()!);
    expect(list()).toBeNull();
  });

  it.each<[string, Partial<Health>]>([
    ["no watcher could be created", { watcher: null, watcher_error: "inotify_init1: Too many open files" }],
    ["no folder is watched", { folders_watched: 0 }],
  ])("says protection is not working when %s", (_, overrides) => {
    show(active, [], false, report(overrides));
    expect(screen.getByText("⚠️ Ninguna carpeta vigilada: la protección no está funcionando")).toBeTruthy();
    expect(band()!.dataset.severity).toBe("critical");
    const error = overrides.watcher_error;
    if (error) expect(within(band()!).getByText(error)).toBeTruthy();
    fireEvent.click(band()!);
    expect(items()).toHaveLength(3);
  });

  it("with no folder configured says so in the list", () => {
    show(active, [], false, report({ folders: [], folders_watched: 0, folders_not_watched: 0 }));
    fireEvent.click(band()!);
    expect(items()).toEqual(["No hay carpetas monitorizadas: añádelas en Configuración"]);
  });

  it("shows unreadable files and the token alone when every folder is watched", () => {
    show(active, [], false, { ...defaultHealth(), unreadable_files: 2, token_unreadable: true });
    expect(screen.getByText("⚠️ 2 archivos ilegibles · token ilegible")).toBeTruthy();
    expect(band()!.dataset.severity).toBe("warning");
  });
});
