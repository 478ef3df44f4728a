import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText, invoke } from "../../bridge";
import type { AppConfig, Platform } from "../../types";
import { C, S } from "../../theme";
import { ToggleSwitch } from "../../components/ToggleSwitch";
import type { ShowToast } from "../../useToast";

export const SAVED_MS = 2000;

/** The working copy; empty until the first settings arrive. */
type Form = Partial<AppConfig>;

interface Props {
  config: AppConfig | null;
  platform: Platform;
  /** The user may not change these settings: everything is shown, nothing edited. */
  readOnly?: boolean;
  /** Stores the record and reports whether it was stored (it toasts itself). */
  onSave: (config: AppConfig) => Promise<boolean>;
  toast: ShowToast;
}

export const hardeningColour = (message: string): string =>
  message.startsWith("✅") ? C.green : message.startsWith("↩") ? C.cyan : C.red;

export const NO_HARDENING_ON_LINUX = "El hardening de Windows no se aplica en Linux";
export const READ_ONLY_LINE = "Solo un administrador puede cambiar la configuración del servicio";

export function SettingsView({ config, platform, readOnly = false, onSave, toast }: Props) {
  const linux = platform === "linux";
  const [form, setForm] = useState<Form>(() => config ?? {});
  const [initialized, setInitialized] = useState(config !== null);
  const [saved, setSaved] = useState(false);
  const [message, setMessage] = useState("");
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Fill the form from the first settings seen; later polls leave edits alone.
  useEffect(() => {
    if (!initialized && config) {
      setForm(config);
      setInitialized(true);
    }
  }, [config, initialized]);

  useEffect(() => () => clearTimeout(savedTimer.current), []);

  const update = <K extends keyof AppConfig>(key: K, value: AppConfig[K]) =>
    setForm((f) => ({ ...f, [key]: value }));

  const paths = form.monitored_paths ?? [];
  const setPaths = (next: string[]) => update("monitored_paths", next);
  const trusted = form.trusted_programs ?? [];
  const setTrusted = (next: string[]) => update("trusted_programs", next);

  const save = async () => {
    const record = form;
    setSaved(false);
    clearTimeout(savedTimer.current);
    // Before the first settings arrive the form is incomplete; the back end
    // refuses such a record and onSave shows its reason.
    if (!(await onSave(record as AppConfig))) return;
    try {
      await invoke("cmd_set_autostart", { enable: record.start_with_windows === true });
    } catch (error) {
      toast("Error: " + errorText(error), "error");
      return;
    }
    setSaved(true);
    clearTimeout(savedTimer.current);
    savedTimer.current = setTimeout(() => setSaved(false), SAVED_MS);
  };

  const runHardening = async (
    cmd: "cmd_apply_hardening" | "cmd_revert_hardening",
    pending: string,
    prefix: string,
  ) => {
    setMessage(pending);
    try {
      setMessage(prefix + (await invoke<string>(cmd)));
    } catch (error) {
      setMessage("❌ " + errorText(error));
    }
  };

  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 20 }}>
      {readOnly && (
        <p data-testid="settings-read-only" style={{ ...S.card, fontSize: 13, color: C.yellow }}>
          {"🔒 " + READ_ONLY_LINE}
        </p>
      )}
      <section style={S.card}>
        <SectionTitle icon="📱" text=" Alertas Telegram" />
        <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr", gap: 16 }}>
          <div>
            <label style={S.label} htmlFor="telegram-token">
              Bot Token
            </label>
            <input
              id="telegram-token"
              type="password"
              autoComplete="off"
              style={S.input}
              placeholder="1234567890:ABCdefGHI..."
              disabled={readOnly}
              value={form.telegram_token ?? ""}
              onChange={(e) => update("telegram_token", e.target.value)}
            />
          </div>
          <div>
            <label style={S.label} htmlFor="telegram-chat">
              Chat ID
            </label>
            <input
              id="telegram-chat"
              style={S.input}
              placeholder="-100123456789"
              disabled={readOnly}
              value={form.telegram_chat_id ?? ""}
              onChange={(e) => update("telegram_chat_id", e.target.value)}
            />
          </div>
        </div>
      </section>

      <section style={S.card}>
        <SectionTitle icon="⚙️" text=" Protección" />
        <div style={{ display: "flex", flexDirection: "column", gap: 16 }}>
          <SwitchRow
            label="Matar proceso automáticamente al detectar amenaza"
            description="Termina el proceso sospechoso sin intervención manual"
            active={form.auto_kill_process === true}
            disabled={readOnly}
            onChange={(v) => update("auto_kill_process", v)}
          />
          <SwitchRow
            label={linux ? "Iniciar con la sesión" : "Iniciar con Windows"}
            description={
              linux
                ? "La protección se activa automáticamente al iniciar la sesión"
                : "La protección se activa automáticamente al encender el PC"
            }
            active={form.start_with_windows === true}
            disabled={readOnly}
            onChange={(v) => update("start_with_windows", v)}
          />
        </div>
      </section>

      <section style={S.card}>
        <SectionTitle icon="📁" text=" Carpetas monitorizadas" />
        <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
          {paths.map((path, i) => (
            <div key={i} style={{ display: "flex", gap: 8 }}>
              <input
                aria-label={`Carpeta ${i + 1}`}
                style={S.input}
                value={path}
                disabled={readOnly}
                onChange={(e) => setPaths(paths.map((p, j) => (j === i ? e.target.value : p)))}
              />
              {!readOnly && (
                <button
                  type="button"
                  aria-label={`Quitar carpeta ${i + 1}`}
                  style={S.btn(C.red, true)}
                  onClick={() => setPaths(paths.filter((_, j) => j !== i))}
                >
                  ✕
                </button>
              )}
            </div>
          ))}
        </div>
        {!readOnly && (
          <button
            type="button"
            style={{ ...S.btn(C.cyan, true), marginTop: 8, fontSize: 12 }}
            onClick={() => setPaths([...paths, ""])}
          >
            + Añadir carpeta
          </button>
        )}
      </section>

      <section style={S.card}>
        <SectionTitle icon="✅" text=" Programas de confianza" />
        <p style={{ fontSize: 12, color: C.muted, marginBottom: 8 }}>
          {"Ruta completa del ejecutable: sus amenazas se registran, pero nunca se detienen."}
        </p>
        <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
          {trusted.map((path, i) => (
            <div key={i} style={{ display: "flex", gap: 8 }}>
              <input
                aria-label={`Programa ${i + 1}`}
                style={S.input}
                value={path}
                onChange={(e) => setTrusted(trusted.map((p, j) => (j === i ? e.target.value : p)))}
              />
              <button
                type="button"
                aria-label={`Quitar programa ${i + 1}`}
                style={S.btn(C.red, true)}
                onClick={() => setTrusted(trusted.filter((_, j) => j !== i))}
              >
                ✕
              </button>
            </div>
          ))}
        </div>
        <button
          type="button"
          style={{ ...S.btn(C.cyan, true), marginTop: 8, fontSize: 12 }}
          onClick={() => setTrusted([...trusted, ""])}
        >
          + Añadir programa
        </button>
      </section>

      <section style={S.card}>
        <SectionTitle icon="🔒" text=" Hardening de Windows" />
        {linux ? (
          <p data-testid="hardening-not-applicable" style={{ fontSize: 12, color: C.muted }}>
            {NO_HARDENING_ON_LINUX}
          </p>
        ) : readOnly ? null : (
          <>
            <p style={{ fontSize: 12, color: C.muted, marginBottom: 16 }}>
              {
                "Aplica configuraciones defensivas en Windows Defender, bloquea macros de Office y restringe ejecución en carpetas temporales."
              }
            </p>
            <div style={{ display: "flex", flexWrap: "wrap", gap: 12 }}>
              <button
                type="button"
                style={S.btn(C.orange)}
                onClick={() => runHardening("cmd_apply_hardening", "Aplicando hardening...", "✅ ")}
              >
                🔧 Aplicar hardening
              </button>
              <button
                type="button"
                style={S.btn(C.muted, true)}
                onClick={() => runHardening("cmd_revert_hardening", "Revirtiendo cambios...", "↩ ")}
              >
                ↩ Revertir cambios
              </button>
            </div>
            {message !== "" && (
              <div
                data-testid="hardening-message"
                style={{ marginTop: 12, fontSize: 12, color: hardeningColour(message) }}
              >
                {message}
              </div>
            )}
          </>
        )}
      </section>

      {!readOnly && (
        <div style={{ display: "flex", justifyContent: "flex-end" }}>
          <button type="button" style={S.btn(saved ? C.green : C.cyan)} onClick={save}>
            {saved ? "✅ Guardado" : "💾 Guardar configuración"}
          </button>
        </div>
      )}
    </div>
  );
}

function SectionTitle({ icon, text }: { icon: string; text: string }) {
  return (
    <div style={S.sectionTitle}>
      <span>{icon}</span>
      <span>{text}</span>
    </div>
  );
}

interface SwitchRowProps {
  label: string;
  description: ReactNode;
  active: boolean;
  disabled?: boolean;
  onChange: (active: boolean) => void;
}

function SwitchRow({ label, description, active, disabled, onChange }: SwitchRowProps) {
  return (
    <div style={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: 16 }}>
      <div>
        <div style={{ fontSize: 13 }}>{label}</div>
        <div style={{ fontSize: 11, color: C.muted, marginTop: 2 }}>{description}</div>
      </div>
      <ToggleSwitch active={active} onChange={onChange} label={label} disabled={disabled} />
    </div>
  );
}
