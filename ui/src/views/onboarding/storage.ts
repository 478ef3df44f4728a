export const STORAGE_KEY = "brenix_onboarding";

/**
 * The ids of the completed steps; a missing or unreadable value gives none.
 * Every member set to true is kept, also the ids of steps that this platform
 * does not show, so that progress survives a change of platform or version;
 * only the steps on show are counted.
 */
export function loadCompleted(): Set<string> {
  try {
    const raw = window.localStorage.getItem(STORAGE_KEY);
    if (raw === null) return new Set();
    const value: unknown = JSON.parse(raw);
    if (typeof value !== "object" || value === null || Array.isArray(value)) return new Set();
    return new Set(
      Object.entries(value)
        .filter(([, mark]) => mark === true)
        .map(([id]) => id),
    );
  } catch {
    return new Set();
  }
}

/** Writes the set as an object of `id: true` members; failures are ignored. */
export function storeCompleted(completed: ReadonlySet<string>): void {
  try {
    const marks = Object.fromEntries([...completed].map((id) => [id, true]));
    window.localStorage.setItem(STORAGE_KEY, JSON.stringify(marks));
  } catch {
    // Storage refused: progress lasts while the view is open.
  }
}
