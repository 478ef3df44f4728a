import type { ThreatEvent } from "../types";

/** Largest number of records the page holds. */
export const MAX_EVENTS = 500;

/** Appends a record at the newest end, dropping the oldest beyond the bound. */
export function appendBounded(events: ThreatEvent[], event: ThreatEvent): ThreatEvent[] {
  const next = [...events, event];
  return next.length > MAX_EVENTS ? next.slice(next.length - MAX_EVENTS) : next;
}

/**
 * Identity of a record for the lists: path, type and description. Built as a
 * JSON array so that separators inside file names cannot make two different
 * records collide.
 */
export const threatKey = (e: ThreatEvent): string =>
  JSON.stringify([e.file_path, e.threat_type, e.description]);

/** The records newest first, keeping only the newest of each identity. */
export function newestDistinct(events: readonly ThreatEvent[]): ThreatEvent[] {
  const seen = new Set<string>();
  const out: ThreatEvent[] = [];
  for (let i = events.length - 1; i >= 0; i--) {
    const key = threatKey(events[i]);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(events[i]);
  }
  return out;
}

/** "HighEntropyFile" → "High Entropy File", "VSSDeleteAttempt" → "V S S Delete Attempt". */
export const typeLabel = (type: string): string => type.replace(/([A-Z])/g, " $1").replace(/^ /, "");

/** Entropy worth a line: present and not 0. */
export const hasEntropy = (e: ThreatEvent): e is ThreatEvent & { entropy: number } =>
  typeof e.entropy === "number" && e.entropy !== 0;
