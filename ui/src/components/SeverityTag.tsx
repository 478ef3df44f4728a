import { S, severityColour } from "../theme";

export function SeverityTag({ severity }: { severity: string }) {
  return <span style={S.tag(severityColour(severity))}>{severity}</span>;
}
