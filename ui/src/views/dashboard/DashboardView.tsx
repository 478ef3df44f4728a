import type { Health, ProtectionStats, ThreatEvent } from "../../types";
import { C, S } from "../../theme";
import { hasEntropy, newestDistinct, threatKey } from "../../lib/threats";
import { SeverityTag } from "../../components/SeverityTag";
import { ThreatIcon } from "../../components/ThreatIcon";
import { healthProblems } from "../../lib/health";
import { HealthBand } from "./HealthBand";

export const LATEST_COUNT = 10;

interface Props {
  stats: ProtectionStats | null;
  events: ThreatEvent[];
  /** What the watcher covers; null while unknown. */
  health: Health | null;
  onToggleProtection: () => void;
  loading: boolean;
  /** The window is a client of the system service. */
  service?: boolean;
  /**
   * Why the status could not be read, when it could not: the card then says
   * that the state is unknown instead of showing one.
   */
  failure?: string | null;
}

export const SERVICE_LINE = "Servicio del sistema";
export const UNKNOWN_TITLE = "ESTADO DESCONOCIDO";

const grouped = (n: number): string => n.toLocaleString();
const oneDecimal = (n: number): string => n.toFixed(1);

export function DashboardView({
  stats,
  events,
  health,
  onToggleProtection,
  loading,
  service = false,
  failure = null,
}: Props) {
  const unknown = failure !== null;
  const active = !unknown && stats?.status === "active";
  const problems = active && health ? healthProblems(health) : null;
  const paused = stats?.status === "paused";
  const latest = newestDistinct(events).slice(0, LATEST_COUNT);

  const threats = stats?.threats_blocked ?? 0;
  const files = stats?.files_monitored ?? 0;
  const honeypots = stats?.honeypots_active ?? 0;
  const uptime = stats?.uptime_hours ?? 0;

  const title = unknown
    ? UNKNOWN_TITLE
    : active
      ? "PROTECCIÓN ACTIVA"
      : paused
        ? "PROTECCIÓN PAUSADA"
        : "PROTECCIÓN DESACTIVADA";
  const subtitle = unknown
    ? failure
    : active
      ? `Monitorizando ${grouped(files)} archivos · Uptime ${oneDecimal(uptime)}h`
      : "Activa la protección para comenzar a monitorizar";

  const counters: [string, string, string, string][] = [
    ["Amenazas bloqueadas", String(threats), C.red, "🚫"],
    ["Archivos vigilados", grouped(files), C.cyan, "👁️"],
    ["Honeypots activos", String(honeypots), C.orange, "🍯"],
    ["Uptime (horas)", oneDecimal(uptime), C.green, "⏱️"],
  ];

  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 20 }}>
      <section
        data-testid="status-card"
        style={{
          ...S.card,
          border: `1px solid ${active ? C.green + "44" : C.border}`,
          borderTop: `3px solid ${active ? C.green : unknown ? C.red : C.muted}`,
        }}
      >
        <div style={{ display: "flex", alignItems: "center", gap: 20 }}>
          <div style={{ display: "flex", alignItems: "center", gap: 16, flex: 1 }}>
            <div
              style={{
                width: 64,
                height: 64,
                borderRadius: "50%",
                background: active ? C.green + "15" : C.input,
                border: `2px solid ${active ? C.green : C.border}`,
                display: "flex",
                alignItems: "center",
                justifyContent: "center",
                fontSize: 28,
                flexShrink: 0,
              }}
            >
              {active ? "🛡️" : unknown ? "⚠️" : "⚫"}
            </div>
            <div>
              <div style={{ fontSize: 18, fontWeight: "bold" }}>{title}</div>
              <div
                data-testid="status-line"
                style={{ fontSize: 12, color: unknown ? C.red : C.muted }}
              >
                {subtitle}
              </div>
              {service && (
                <div data-testid="service-line" style={{ fontSize: 11, color: C.cyan, marginTop: 4 }}>
                  {SERVICE_LINE}
                </div>
              )}
            </div>
          </div>
          <button
            type="button"
            style={S.btn(active ? C.red : C.green)}
            disabled={loading}
            onClick={onToggleProtection}
          >
            {loading ? "..." : active ? "⏸ PAUSAR" : "▶ ACTIVAR"}
          </button>
        </div>
      </section>

      {problems && <HealthBand problems={problems} />}

      <div style={S.grid4}>
        {counters.map(([label, value, colour, icon]) => (
          <div key={label} style={S.statCard(colour)}>
            <div style={{ fontSize: 20, marginBottom: 8 }}>{icon}</div>
            <div style={S.statNum(colour)}>{value}</div>
            <div style={S.statLabel}>{label}</div>
          </div>
        ))}
      </div>

      <section style={S.card}>
        <div style={S.sectionTitle}>
          <span>⚡</span>
          <span> Últimas amenazas detectadas</span>
          {events.length > 0 && <span style={S.badge(C.red)}>{events.length}</span>}
        </div>
        {latest.length === 0 ? (
          <div style={{ textAlign: "center", color: C.muted, fontSize: 13, padding: "32px 0" }}>
            <div style={{ fontSize: 32, marginBottom: 12 }}>✅</div>
            <div>Sin amenazas detectadas</div>
            {!active && !unknown && (
              <div style={{ fontSize: 11, marginTop: 8 }}>Activa la protección para comenzar</div>
            )}
          </div>
        ) : (
          latest.map((e) => <LatestRow key={threatKey(e)} event={e} />)
        )}
      </section>
    </div>
  );
}

function LatestRow({ event: e }: { event: ThreatEvent }) {
  return (
    <div data-testid="event-row" style={S.eventRow(e.severity)}>
      <ThreatIcon type={e.threat_type} />
      <div style={{ flex: 1, minWidth: 0 }}>
        <div
          style={{ display: "flex", flexWrap: "wrap", gap: 8, marginBottom: 4, alignItems: "center" }}
        >
          <SeverityTag severity={e.severity} />
          <span style={{ fontSize: 11, color: C.muted }}>{e.timestamp}</span>
          <span style={S.tag(C.cyan)}>{e.action_taken}</span>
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
          {"📁 " + e.file_path}
        </div>
        {hasEntropy(e) && (
          <div style={{ fontSize: 11, color: C.yellow, marginTop: 2 }}>
            {`Entropía: ${e.entropy.toFixed(2)} bits/byte`}
          </div>
        )}
      </div>
    </div>
  );
}
