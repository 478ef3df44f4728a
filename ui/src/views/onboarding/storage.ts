import { STEPS } from "./steps";

export const STORAGE_KEY = "brenix_onboarding";

/** The ids of the completed steps; a missing or unreadable value gives none. */
export function loadCompleted(): Set<string> {
  try {
    const raw = window.localStorage.getItem(STORAGE_KEY);
    if (raw === null) return new Set();
    const value: unknown = JSON.parse(raw);
    if (typeof value !== "object" || value === null || Array.isArray(value)) return new Set();
    const marks = value as Record<string, unknown>;
    return new Set(STEPS.filter((s) => Object.hasOwn(marks, s.id) && marks[s.id] === true).map((s) => s.id));
  } catch {
    return new Set();
  }
}

/** Writes the set as an object of `id: true` members; failures are ignored. */
export function storeCompleted(completed: ReadonlySet<string>): void {
  try {
    const marks: Record<string, true> = {};
    for (const id of completed) marks[id] = true;
    window.localStorage.setItem(STORAGE_KEY, JSON.stringify(marks));
  } catch {
    // Storage refused: progress lasts while the view is open.
  }
}
