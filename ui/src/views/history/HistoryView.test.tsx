import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { HistoryView } from "./HistoryView";
import { makeEvent } from "../../bridge/testing";
import { typeLabel } from "../../lib/threats";
import type { ThreatEvent } from "../../types";

function show(events: ThreatEvent[]) {
  const onClear = vi.fn();
  render(<HistoryView events={events} onClear={onClear} />);
  return onClear;
}

const rows = () => screen.queryAllByTestId("event-row");
const descriptions = () => rows().map((r) => r.children[1].children[1].textContent);
const filter = (label: string) => fireEvent.click(screen.getByRole("button", { name: label }));

describe("filter", () => {
  const same = { file_path: "C:\\x.docx", threat_type: "RansomwareExtension", description: "mismo" };
  const events = [
    makeEvent({ ...same, severity: "High", timestamp: "2024-05-01 10:00:00" }),
    makeEvent({ severity: "Low", description: "bajo" }),
    makeEvent({ severity: "Medium", description: "medio" }),
    makeEvent({ ...same, severity: "Critical", timestamp: "2024-05-01 11:00:00" }),
  ];

  it.each([
    ["Todos", ["mismo", "medio", "bajo"], "2024-05-01 11:00:00"],
    ["Critical", ["mismo"], "2024-05-01 11:00:00"],
    ["High", ["mismo"], "2024-05-01 10:00:00"],
    ["Medium", ["medio"], null],
    ["Low", ["bajo"], null],
  ])("under %s lists the newest distinct records of that severity", (label, shown, time) => {
    show(events);
    filter(label);
    expect(descriptions()).toEqual(shown);
    if (time) expect(within(rows()[0]).getByText(time)).toBeTruthy();
    expect(screen.getByRole("button", { name: label }).getAttribute("aria-pressed")).toBe("true");
  });

  it("starts at Todos and shows the empty text when nothing matches", () => {
    show([makeEvent({ severity: "High" })]);
    expect(screen.getByRole("button", { name: "Todos" }).getAttribute("aria-pressed")).toBe("true");
    filter("Critical");
    expect(rows()).toHaveLength(0);
    expect(screen.getByText("Sin eventos que mostrar")).toBeTruthy();
  });

  it("lists every distinct record, past the dashboard's ten", () => {
    show(Array.from({ length: 40 }, (_, i) => makeEvent({ description: `d${i}` })));
    expect(rows()).toHaveLength(40);
    expect(descriptions()[0]).toBe("d39");
  });
});

describe("row", () => {
  it.each([
    ["HighEntropyFile", "High Entropy File"],
    ["VSSDeleteAttempt", "V S S Delete Attempt"],
    ["MassEncryption", "Mass Encryption"],
    ["HoneypotTriggered", "Honeypot Triggered"],
    ["lowercase", "lowercase"],
  ])("labels type %s as %s", (type, label) => {
    expect(typeLabel(type)).toBe(label);
  });

  it("shows tags, time, description, path and the process and entropy lines", () => {
    show([
      makeEvent({
        threat_type: "VSSDeleteAttempt",
        severity: "High",
        action_taken: "ProcessKilled",
        process_name: "vssadmin.exe",
        entropy: 7.96341,
        file_path: "C:\\Windows\\System32\\vssadmin.exe",
        description: "Borrado de copias",
        timestamp: "2024-05-01 13:45:09",
      }),
    ]);
    const row = within(rows()[0]);
    expect(row.getByText("🗑️")).toBeTruthy();
    expect(row.getByText("High").style.color).toBe("rgb(249, 115, 22)");
    expect(row.getByText("V S S Delete Attempt").style.color).toBe("rgb(34, 211, 238)");
    expect(row.getByText("ProcessKilled").style.color).toBe("rgb(249, 115, 22)");
    expect(row.getByText("2024-05-01 13:45:09").style.marginLeft).toBe("auto");
    expect(row.getByText("C:\\Windows\\System32\\vssadmin.exe")).toBeTruthy();
    expect(row.getByText("Proceso: vssadmin.exe")).toBeTruthy();
    expect(row.getByText("Entropía: 7.963 bits/byte")).toBeTruthy();
  });

  it.each([
    ["absent", null],
    ["empty", ""],
  ])("has no process line when the name is %s, nor an entropy line for 0", (_, name) => {
    show([makeEvent({ threat_type: "MassEncryption", action_taken: "ProcessKilled", process_name: name, entropy: 0 })]);
    const row = within(rows()[0]);
    expect(row.getByText("Mass Encryption")).toBeTruthy();
    expect(row.getByText("ProcessKilled")).toBeTruthy();
    expect(row.queryByText(/Proceso/)).toBeNull();
    expect(row.queryByText(/Entropía/)).toBeNull();
  });

  it("names the process with its pid and offers to end or resume only a suspended one", () => {
    const onProcess = vi.fn();
    const suspended = makeEvent({ action_taken: "Blocked", process_name: "python3", process_pid: 4242 });
    const killed = makeEvent({
      id: "2",
      file_path: "/d/otro",
      action_taken: "ProcessKilled",
      process_name: "python3",
      process_pid: 77,
    });
    render(<HistoryView events={[suspended, killed]} onClear={vi.fn()} onProcess={onProcess} />);
    const row = (pid: number) =>
      within(rows().find((r) => r.textContent?.includes(`(PID ${pid})`)) as HTMLElement);
    const [first, second] = [row(4242), row(77)];
    expect(first.getByText("Proceso: python3 (PID 4242)")).toBeTruthy();
    fireEvent.click(first.getByRole("button", { name: "Terminar" }));
    fireEvent.click(first.getByRole("button", { name: "Reanudar" }));
    expect(onProcess.mock.calls).toEqual([
      ["cmd_terminate_process", 4242],
      ["cmd_resume_process", 4242],
    ]);
    expect(second.getByText("Proceso: python3 (PID 77)")).toBeTruthy();
    expect(second.queryByRole("button", { name: "Terminar" })).toBeNull();
  });

  it("draws an unknown type and severity with the fallback icon and the muted colour", () => {
    show([makeEvent({ threat_type: "Unknown", severity: "Odd" })]);
    expect(within(rows()[0]).getByText("⚠️")).toBeTruthy();
    expect(within(rows()[0]).getByText("Odd").style.color).toBe("rgb(100, 116, 139)");
    expect(rows()[0].style.borderLeft).toBe("3px solid rgb(100, 116, 139)");
  });
});

it("clears at once, without asking", () => {
  const onClear = show([makeEvent()]);
  fireEvent.click(screen.getByRole("button", { name: "🗑 Limpiar" }));
  expect(onClear).toHaveBeenCalledTimes(1);
});
