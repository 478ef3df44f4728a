import { C } from "../theme";

export function StatusDot({ active }: { active: boolean }) {
  const dot = {
    position: "absolute",
    inset: 0,
    borderRadius: "50%",
    background: active ? C.green : C.muted,
  } as const;
  return (
    <span
      data-testid="status-dot"
      style={{ position: "relative", display: "inline-block", width: 12, height: 12, flexShrink: 0 }}
    >
      <span style={dot} />
      {active && (
        <span
          data-testid="status-pulse"
          style={{ ...dot, opacity: 0.4, animation: "pulse 1.5s infinite" }}
        />
      )}
    </span>
  );
}
