import type { ProtectionStats, ViewName } from "../types";
import { C, S } from "../theme";
import { StatusDot } from "./StatusDot";

export const LOGO_URL = "./logo.png";

interface Props {
  view: ViewName;
  onSelect: (view: ViewName) => void;
  eventCount: number;
  stats: ProtectionStats | null;
}

export function Header({ view, onSelect, eventCount, stats }: Props) {
  const active = stats?.status === "active";
  const tabs: [ViewName, string][] = [
    ["dashboard", "Dashboard"],
    ["events", eventCount > 0 ? `Eventos (${eventCount})` : "Eventos"],
    ["settings", "Configuración"],
    ["onboarding", "🚀 Primeros pasos"],
  ];
  return (
    <header style={S.header}>
      <div style={{ display: "flex", alignItems: "center", gap: 12 }}>
        <img src={LOGO_URL} alt="BrenixSecurity" style={S.logo} />
        <div style={{ display: "flex", flexDirection: "column" }}>
          <span style={{ fontSize: 14, fontWeight: "bold", color: C.text }}>
            BrenixDaveVezorizoro
          </span>
          <span style={{ fontSize: 10, color: C.muted, letterSpacing: 1 }}>v1.0.0</span>
        </div>
      </div>
      <nav style={S.nav}>
        {tabs.map(([name, label]) => (
          <button
            key={name}
            type="button"
            aria-current={view === name ? "page" : undefined}
            style={S.navBtn(view === name)}
            onClick={() => onSelect(name)}
          >
            {label}
          </button>
        ))}
      </nav>
      <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
        <StatusDot active={active} />
        <span
          data-testid="status-text"
          style={{
            fontSize: 11,
            letterSpacing: 1,
            textTransform: "uppercase",
            color: active ? C.green : C.muted,
          }}
        >
          {stats ? stats.status : "—"}
        </span>
      </div>
    </header>
  );
}
