import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke, listen, NO_CONNECTION } from "./bridge";
import type {
  AppConfig,
  Health,
  Platform,
  ProtectionStats,
  RestoreResult,
  ThreatEvent,
  ViewName,
} from "./types";
import { S } from "./theme";
import { appendBounded } from "./lib/threats";
import { readHealth, readPlatform, readServiceClient } from "./lib/health";
import { useToast } from "./useToast";
import { Header } from "./components/Header";
import { Toast } from "./components/Toast";
import { DashboardView } from "./views/dashboard/DashboardView";
import { HistoryView } from "./views/history/HistoryView";
import { SettingsView } from "./views/settings/SettingsView";
import { OnboardingView } from "./views/onboarding/OnboardingView";

export const POLL_MS = 3000;

/** What the page shows while the back end cannot be reached. */
export const standbyStats = (): ProtectionStats => ({
  status: "disabled",
  threats_blocked: 0,
  files_monitored: 0,
  honeypots_active: 0,
  uptime_hours: 0,
  last_scan: new Date().toISOString(),
});

const isRecord = (value: unknown): value is ThreatEvent =>
  typeof value === "object" && value !== null && !Array.isArray(value);

export default function App() {
  const [view, setView] = useState<ViewName>("dashboard");
  const [stats, setStats] = useState<ProtectionStats | null>(null);
  const [events, setEvents] = useState<ThreatEvent[]>([]);
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [health, setHealth] = useState<Health | null>(null);
  // Windows until the back end says otherwise, also when it cannot tell.
  const [platform, setPlatform] = useState<Platform>("windows");
  // A client of the system service says so, and says it when the service
  // cannot be reached rather than showing protection as off.
  const [service, setService] = useState(false);
  const serviceRef = useRef(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [toast, showToast] = useToast();

  // Polls may overlap when the back end is slow; only the answer of the most
  // recently started one is applied, so an old list never overwrites a newer.
  const started = useRef(0);
  const applied = useRef(0);

  const refresh = useCallback(async () => {
    const ticket = ++started.current;
    const [s, e, c, h] = await Promise.allSettled([
      invoke<ProtectionStats>("cmd_get_stats"),
      invoke<ThreatEvent[]>("cmd_get_events"),
      invoke<AppConfig>("cmd_get_config"),
      invoke<unknown>("cmd_get_health"),
    ]);
    if (ticket < applied.current) return;
    applied.current = ticket;
    // The health report stands on its own: without it the dashboard simply
    // shows no warning, and the other three are applied as before.
    const report = h.status === "fulfilled" ? readHealth(h.value) : null;
    setHealth(report);
    // A user the service does not let change its settings cannot read them
    // either: the status and events stand without them.
    const configDenied = c.status === "rejected" && report?.can_configure === false;
    if (
      s.status === "fulfilled" &&
      e.status === "fulfilled" &&
      (c.status === "fulfilled" || configDenied)
    ) {
      setStats(s.value);
      setEvents(Array.isArray(e.value) ? e.value : []);
      if (c.status === "fulfilled") setConfig(c.value);
      setFailure(null);
    } else if (serviceRef.current) {
      const failed = [s, e, c].find((r) => r.status === "rejected");
      setStats({ ...standbyStats(), status: "error" });
      setFailure(failed ? errorText(failed.reason) : NO_CONNECTION);
    } else {
      setStats(standbyStats());
    }
  }, []);

  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), POLL_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  useEffect(() => {
    let open = true;
    invoke<unknown>("cmd_get_platform").then(
      (reply) => {
        if (!open) return;
        setPlatform(readPlatform(reply));
        serviceRef.current = readServiceClient(reply);
        setService(serviceRef.current);
      },
      () => {}, // stays Windows
    );
    return () => {
      open = false;
    };
  }, []);

  useEffect(
    () =>
      listen<unknown>("threat_detected", (payload) => {
        if (!isRecord(payload)) return;
        setEvents((held) => appendBounded(held, payload));
        showToast("🚨 " + String(payload.description ?? ""), "critical");
      }),
    [showToast],
  );

  const onToggleProtection = async () => {
    setLoading(true);
    try {
      if (stats?.status === "active") {
        await invoke("cmd_stop_protection");
        showToast("Protección pausada", "warning");
      } else {
        await invoke("cmd_start_protection");
        showToast("🛡️ Protección activada — monitorizando tu sistema", "success");
      }
      await refresh();
    } catch (error) {
      showToast("Error: " + errorText(error), "error");
    } finally {
      setLoading(false);
    }
  };

  const onClear = async () => {
    try {
      await invoke("cmd_clear_events");
      // A poll already under way may still carry the old list: drop it.
      applied.current = ++started.current;
      setEvents([]);
    } catch {
      // The list stays as it is; the next poll shows the back end's list.
    }
  };

  const onProcess = async (
    command: "cmd_terminate_process" | "cmd_resume_process",
    pid: number,
  ) => {
    try {
      await invoke(command, { pid });
      // The record now says what became of the process.
      void refresh();
      showToast(
        command === "cmd_terminate_process"
          ? `Proceso terminado (PID ${pid})`
          : `Proceso reanudado (PID ${pid})`,
        "success",
      );
    } catch (error) {
      showToast("Error: " + errorText(error), "error");
    }
  };

  /** Puts back the files of one threat; the answer shows as a toast. */
  const onRestore = async (event: ThreatEvent) => {
    try {
      const r = await invoke<RestoreResult>("cmd_restore_files", { threat_id: event.id });
      const failed = r.failed.length;
      showToast(
        `${r.restored} archivos restaurados` + (failed > 0 ? ` · ${failed} no restaurados` : ""),
        failed > 0 ? "warning" : "success",
      );
    } catch (error) {
      showToast("Error al restaurar: " + errorText(error), "error");
    }
  };

  /** Saves the whole record; tells the caller whether it was stored. */
  const onSave = async (next: AppConfig): Promise<boolean> => {
    try {
      await invoke("cmd_save_config", { config: next });
    } catch (error) {
      showToast("Error al guardar: " + errorText(error), "error");
      return false;
    }
    setConfig(next);
    showToast("Configuración guardada", "success");
    return true;
  };

  return (
    <div style={S.app}>
      <Header view={view} onSelect={setView} eventCount={events.length} stats={stats} />
      {/* One scroll area per view: a newly selected view starts at its top. */}
      <div key={view} data-testid="content" style={S.content}>
        <main style={S.main}>
          {view === "dashboard" && (
            <DashboardView
              stats={stats}
              events={events}
              health={health}
              onToggleProtection={onToggleProtection}
              loading={loading}
              service={service}
              failure={failure}
            />
          )}
          {view === "events" && (
            <HistoryView events={events} onClear={onClear} onProcess={onProcess} onRestore={onRestore} />
          )}
          {view === "settings" && (
            <SettingsView
              config={config}
              platform={platform}
              readOnly={health?.can_configure === false}
              onSave={onSave}
              toast={showToast}
            />
          )}
        </main>
        {view === "onboarding" && <OnboardingView platform={platform} onNavigate={setView} />}
      </div>
      {toast && <Toast key={toast.id} toast={toast} />}
    </div>
  );
}
