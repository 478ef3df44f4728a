import type { CSSProperties } from "react";

/** The palette: every colour of the page comes from here. */
export const C = {
  bg: "#0a0a0f",
  card: "#111118",
  input: "#1a1a24",
  border: "#2a2a3a",
  cyan: "#22d3ee",
  orange: "#f97316",
  red: "#ef4444",
  green: "#22c55e",
  yellow: "#eab308",
  text: "#f1f5f9",
  muted: "#64748b",
  font: "'Courier New', monospace",
} as const;

export const SEVERITY_COLOURS: Record<string, string> = {
  Critical: C.red,
  High: C.orange,
  Medium: C.yellow,
  Low: C.green,
};

export const severityColour = (severity: string): string =>
  Object.hasOwn(SEVERITY_COLOURS, severity) ? SEVERITY_COLOURS[severity] : C.muted;

const TOAST_COLOURS: Record<string, string> = {
  critical: C.red,
  error: C.red,
  warning: C.yellow,
  success: C.green,
  info: C.cyan,
};

export const toastColour = (type: string): string =>
  Object.hasOwn(TOAST_COLOURS, type) ? TOAST_COLOURS[type] : C.cyan;

/** Room under the content for a toast: its offset plus a few lines of text. */
export const TOAST_ROOM = 96;

/** Style rules shared by the views; `c` is a palette colour. */
export const S = {
  // The window never scrolls as a whole: the header stays put and the
  // content area below it scrolls on its own.
  app: {
    background: C.bg,
    height: "100vh",
    overflow: "hidden",
    color: C.text,
    fontFamily: C.font,
    display: "flex",
    flexDirection: "column",
  },
  header: {
    background: C.card,
    borderBottom: `1px solid ${C.border}`,
    padding: "12px 24px",
    display: "flex",
    alignItems: "center",
    justifyContent: "space-between",
    position: "sticky",
    top: 0,
    zIndex: 100,
  },
  logo: { height: 32, mixBlendMode: "screen" },
  badge: (c: string): CSSProperties => ({
    background: c + "22",
    color: c,
    border: `1px solid ${c}44`,
    borderRadius: 4,
    padding: "2px 10px",
    fontSize: 11,
    letterSpacing: 1,
    textTransform: "uppercase",
  }),
  nav: { display: "flex", gap: 4 },
  navBtn: (selected: boolean): CSSProperties => ({
    background: selected ? C.input : "transparent",
    color: selected ? C.cyan : C.muted,
    border: selected ? `1px solid ${C.cyan}44` : "1px solid transparent",
    borderRadius: 6,
    padding: "6px 16px",
    fontSize: 12,
    letterSpacing: 0.5,
    cursor: "pointer",
    transition: "all 0.15s",
  }),
  // The scrolling content area. Its bottom padding keeps the last control of
  // every view clear of the toast, which sits over the bottom right corner.
  content: {
    flex: 1,
    minHeight: 0,
    overflowY: "auto",
    display: "flex",
    flexDirection: "column",
    paddingBottom: TOAST_ROOM,
  },
  main: {
    flex: 1,
    padding: 24,
    maxWidth: 1200,
    margin: "0 auto",
    width: "100%",
  },
  card: {
    background: C.card,
    border: `1px solid ${C.border}`,
    borderRadius: 10,
    padding: 20,
  },
  grid4: { display: "grid", gridTemplateColumns: "repeat(4, 1fr)", gap: 16 },
  statCard: (c: string): CSSProperties => ({
    background: C.card,
    border: `1px solid ${c}33`,
    borderTop: `2px solid ${c}`,
    borderRadius: 10,
    padding: "16px 20px",
  }),
  statNum: (c: string): CSSProperties => ({
    fontSize: 32,
    fontWeight: "bold",
    color: c,
    lineHeight: 1,
  }),
  statLabel: {
    color: C.muted,
    fontSize: 11,
    letterSpacing: 1,
    textTransform: "uppercase",
    marginTop: 6,
  },
  btn: (c: string, outline = false): CSSProperties => ({
    background: outline ? "transparent" : c,
    color: outline ? c : "#000",
    border: `1px solid ${c}`,
    borderRadius: 6,
    padding: "8px 20px",
    fontSize: 13,
    fontWeight: "bold",
    letterSpacing: 0.5,
    cursor: "pointer",
    transition: "all 0.15s",
  }),
  sectionTitle: {
    color: C.cyan,
    fontSize: 12,
    letterSpacing: 2,
    textTransform: "uppercase",
    marginBottom: 16,
    display: "flex",
    gap: 8,
  },
  eventRow: (severity: string): CSSProperties => {
    const s = severityColour(severity);
    return {
      background: s + "08",
      border: `1px solid ${s}22`,
      borderLeft: `3px solid ${s}`,
      borderRadius: 6,
      padding: "10px 14px",
      marginBottom: 8,
      display: "flex",
      alignItems: "flex-start",
      gap: 12,
    };
  },
  input: {
    background: C.input,
    border: `1px solid ${C.border}`,
    borderRadius: 6,
    padding: "8px 12px",
    color: C.text,
    fontFamily: C.font,
    fontSize: 13,
    width: "100%",
  },
  label: {
    color: C.muted,
    fontSize: 11,
    letterSpacing: 1,
    textTransform: "uppercase",
    marginBottom: 6,
    display: "block",
  },
  toggle: (on: boolean): CSSProperties => ({
    width: 44,
    height: 24,
    borderRadius: 12,
    background: on ? C.cyan : C.input,
    border: `1px solid ${on ? C.cyan : C.border}`,
    cursor: "pointer",
    flexShrink: 0,
    position: "relative",
    transition: "background 0.2s",
  }),
  toggleDot: (on: boolean): CSSProperties => ({
    position: "absolute",
    width: 18,
    height: 18,
    borderRadius: "50%",
    top: 2,
    left: on ? 22 : 2,
    background: on ? "#000" : C.muted,
    transition: "left 0.2s",
  }),
  tag: (c: string): CSSProperties => ({
    background: c + "22",
    color: c,
    border: `1px solid ${c}44`,
    borderRadius: 4,
    padding: "2px 8px",
    fontSize: 10,
    letterSpacing: 0.5,
  }),
} satisfies Record<string, CSSProperties | ((...args: never[]) => CSSProperties)>;
