import { useState } from "react";
import type { FolderHealth } from "../../types";
import type { HealthProblems } from "../../lib/health";
import { C } from "../../theme";

export const NOTHING_WATCHED = "⚠️ Ninguna carpeta vigilada: la protección no está funcionando";
export const TOKEN_UNREADABLE =
  "Token de Telegram ilegible: vuelve a introducirlo en Configuración";
export const NO_FOLDERS = "No hay carpetas monitorizadas: añádelas en Configuración";

export const unwatchedText = (n: number): string => `⚠️ ${n} carpetas no vigiladas`;
export const unreadableText = (n: number): string => `${n} archivos ilegibles`;

const why = (folder: FolderHealth): string =>
  folder.state === "missing"
    ? "no existe"
    : folder.state === "partial"
      ? `vigilada en parte: ${folder.reason ?? "motivo desconocido"}`
      : `rechazada: ${folder.reason ?? "motivo desconocido"}`;

/**
 * The warning under the status card while protection is on but does not
 * cover everything. A click anywhere on it opens or closes the details.
 */
export function HealthBand({ problems }: { problems: HealthProblems }) {
  const [open, setOpen] = useState(false);
  const { nothingWatched, watcherError, unwatched, unreadableFiles, tokenUnreadable } = problems;

  const headline = nothingWatched
    ? NOTHING_WATCHED
    : unwatched.length > 0
      ? unwatchedText(unwatched.length)
      : "⚠️ " +
        [unreadableFiles > 0 && unreadableText(unreadableFiles), tokenUnreadable && "token ilegible"]
          .filter(Boolean)
          .join(" · ");

  const items: { key: string; main: string; detail?: string }[] = [
    ...unwatched.map((f, i) => ({ key: `f${i}`, main: f.path, detail: why(f) })),
    ...(nothingWatched && problems.noFolders ? [{ key: "none", main: NO_FOLDERS }] : []),
    ...(unreadableFiles > 0 ? [{ key: "files", main: unreadableText(unreadableFiles) }] : []),
    ...(tokenUnreadable ? [{ key: "token", main: TOKEN_UNREADABLE }] : []),
  ];
  const colour = nothingWatched ? C.red : C.yellow;

  return (
    <section
      data-testid="health-band"
      data-severity={nothingWatched ? "critical" : "warning"}
      onClick={() => setOpen((o) => !o)}
      style={{
        background: colour + "10",
        border: `1px solid ${colour}44`,
        borderLeft: `3px solid ${colour}`,
        borderRadius: 8,
        padding: "12px 16px",
        fontSize: 13,
        cursor: "pointer",
      }}
    >
      <button
        type="button"
        aria-expanded={open}
        aria-controls="health-list"
        style={{
          display: "flex",
          width: "100%",
          justifyContent: "space-between",
          gap: 12,
          background: "none",
          border: "none",
          color: colour,
          fontSize: 13,
          fontWeight: "bold",
          textAlign: "left",
          cursor: "pointer",
        }}
      >
        <span>{headline}</span>
        <span aria-hidden="true" style={{ color: C.muted, fontSize: 12 }}>
          {open ? "▲" : "▼"}
        </span>
      </button>
      {nothingWatched && watcherError && (
        <div style={{ fontSize: 12, color: C.muted, marginTop: 6 }}>{watcherError}</div>
      )}
      {open && (
        <ul
          id="health-list"
          data-testid="health-list"
          style={{ listStyle: "none", marginTop: 10, display: "flex", flexDirection: "column", gap: 6 }}
        >
          {items.map((item) => (
            <li key={item.key} style={{ fontSize: 12, color: C.text, overflowWrap: "anywhere" }}>
              {item.main}
              {item.detail && <span style={{ color: C.muted }}>{" — " + item.detail}</span>}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
