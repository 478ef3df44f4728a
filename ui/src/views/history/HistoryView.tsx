import { useState } from "react";
import type { ThreatEvent } from "../../types";
import { C, S } from "../../theme";
import { hasEntropy, newestDistinct, threatKey, typeLabel } from "../../lib/threats";
import { SeverityTag } from "../../components/SeverityTag";
import { ThreatIcon } from "../../components/ThreatIcon";

type Filter = "all" | "Critical" | "High" | "Medium" | "Low";

const FILTERS: [Filter, string][] = [
  ["all", "Todos"],
  ["Critical", "Critical"],
  ["High", "High"],
  ["Medium", "Medium"],
  ["Low", "Low"],
];

export const RESTORE_LABEL = "Restaurar archivos";

interface Props {
  events: ThreatEvent[];
  onClear: () => void;
  /** Ends or resumes the process a suspended (Blocked) record names. */
  onProcess?: (command: "cmd_terminate_process" | "cmd_resume_process", pid: number) => void;
  /** Puts back what the threat's process (or the attack in its folder) changed. */
  onRestore?: (event: ThreatEvent) => Promise<void>;
}

export function HistoryView({ events, onClear, onProcess, onRestore }: Props) {
  const [filter, setFilter] = useState<Filter>("all");
  // Filter first, then keep the newest of each identity, so each severity
  // shows its own newest record even when a newer one of another exists.
  const shown = newestDistinct(
    filter === "all" ? events : events.filter((e) => e.severity === filter),
  );

  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 16 }}>
      <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
        <div style={{ display: "flex", gap: 8 }}>
          {FILTERS.map(([value, label]) => (
            <button
              key={value}
              type="button"
              aria-pressed={filter === value}
              style={S.navBtn(filter === value)}
              onClick={() => setFilter(value)}
            >
              {label}
            </button>
          ))}
        </div>
        <button type="button" style={S.btn(C.red, true)} onClick={onClear}>
          🗑 Limpiar
        </button>
      </div>

      <section style={S.card}>
        {shown.length === 0 ? (
          <div style={{ textAlign: "center", color: C.muted, padding: "32px 0" }}>
            Sin eventos que mostrar
          </div>
        ) : (
          shown.map((e) => (
            <HistoryRow key={threatKey(e)} event={e} onProcess={onProcess} onRestore={onRestore} />
          ))
        )}
      </section>
    </div>
  );
}

export function processText(e: ThreatEvent): string | null {
  if (!e.process_name) return null;
  return e.process_pid != null
    ? `Proceso: ${e.process_name} (PID ${e.process_pid})`
    : "Proceso: " + e.process_name;
}

function HistoryRow({
  event: e,
  onProcess,
  onRestore,
}: {
  event: ThreatEvent;
  onProcess?: Props["onProcess"];
  onRestore?: (event: ThreatEvent) => Promise<void>;
}) {
  const process = processText(e);
  const pid = e.process_pid;
  const [busy, setBusy] = useState(false);
  const restore = async () => {
    if (!onRestore) return;
    setBusy(true);
    try {
      await onRestore(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div data-testid="event-row" style={S.eventRow(e.severity)}>
      <ThreatIcon type={e.threat_type} />
      <div style={{ flex: 1, minWidth: 0 }}>
        <div
          style={{ display: "flex", flexWrap: "wrap", alignItems: "center", gap: 8, marginBottom: 4 }}
        >
          <SeverityTag severity={e.severity} />
          <span style={S.tag(C.cyan)}>{typeLabel(e.threat_type)}</span>
          <span style={S.tag(C.orange)}>{e.action_taken}</span>
          <span style={{ fontSize: 11, color: C.muted, marginLeft: "auto" }}>{e.timestamp}</span>
        </div>
        <div style={{ fontSize: 13, marginBottom: 4 }}>{e.description}</div>
        <div
          style={{
            fontSize: 11,
            color: C.muted,
            whiteSpace: "nowrap",
            overflow: "hidden",
            textOverflow: "ellipsis",
          }}
        >
          {e.file_path}
        </div>
        {process ? (
          <div style={{ fontSize: 11, color: C.orange, marginTop: 2 }}>{process}</div>
        ) : null}
        {e.action_taken === "Blocked" && pid != null && onProcess ? (
          <div style={{ display: "flex", gap: 8, marginTop: 6 }}>
            <button
              type="button"
              style={S.btn(C.red, true)}
              onClick={() => onProcess("cmd_terminate_process", pid)}
            >
              Terminar
            </button>
            <button
              type="button"
              style={S.btn(C.cyan, true)}
              onClick={() => onProcess("cmd_resume_process", pid)}
            >
              Reanudar
            </button>
          </div>
        ) : null}
        {hasEntropy(e) && (
          <div style={{ fontSize: 11, color: C.yellow }}>
            {`Entropía: ${e.entropy.toFixed(3)} bits/byte`}
          </div>
        )}
      </div>
      {onRestore && (
        <button
          type="button"
          disabled={busy}
          style={{ ...S.btn(C.green, true), alignSelf: "center", whiteSpace: "nowrap" }}
          onClick={() => void restore()}
        >
          {RESTORE_LABEL}
        </button>
      )}
    </div>
  );
}
