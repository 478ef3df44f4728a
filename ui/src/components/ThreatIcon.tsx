const ICONS: Record<string, string> = {
  HoneypotTriggered: "🍯",
  RansomwareExtension: "🔐",
  MassEncryption: "🚨",
  HighEntropyFile: "📊",
  VSSDeleteAttempt: "🗑️",
  SuspiciousProcess: "⚠️",
};

export const threatIcon = (type: string): string =>
  Object.hasOwn(ICONS, type) ? ICONS[type] : "⚠️";

export function ThreatIcon({ type }: { type: string }) {
  return <span style={{ fontSize: 18 }}>{threatIcon(type)}</span>;
}
