import type { FolderHealth, Health, Platform } from "../types";

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

const count = (value: unknown): number =>
  typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;

/** The platform from the reply of `cmd_get_platform`; Windows unless it says Linux. */
export const readPlatform = (reply: unknown): Platform =>
  isObject(reply) && reply.os === "linux" ? "linux" : "windows";

/** Whether the reply of `cmd_get_platform` says the window is a client of the system service. */
export const readServiceClient = (reply: unknown): boolean =>
  isObject(reply) && reply.service === true;

/**
 * The health record from the reply of `cmd_get_health`, or null when the
 * reply is no record. Members of the wrong type count as absent; unknown
 * members are ignored.
 */
export function readHealth(reply: unknown): Health | null {
  if (!isObject(reply)) return null;
  const folders: FolderHealth[] = (Array.isArray(reply.folders) ? reply.folders : [])
    .filter(isObject)
    .filter((f) => typeof f.path === "string")
    .map((f) => ({ path: f.path as string, state: text(f.state) ?? "", reason: text(f.reason) }));
  const watched = folders.filter((f) => f.state === "watched" || f.state === "partial").length;
  return {
    watcher: text(reply.watcher),
    watcher_error: text(reply.watcher_error),
    folders,
    folders_watched: typeof reply.folders_watched === "number" ? count(reply.folders_watched) : watched,
    folders_not_watched: count(reply.folders_not_watched),
    watches_refused: count(reply.watches_refused),
    queue_overflows: count(reply.queue_overflows),
    unreadable_files: count(reply.unreadable_files),
    token_unreadable: reply.token_unreadable === true,
    can_configure: reply.can_configure !== false,
  };
}

/** What is wrong with the protection, as the dashboard's warning band shows it. */
export interface HealthProblems {
  /** No watcher, or not one folder watched: protection is not working at all. */
  nothingWatched: boolean;
  watcherError: string | null;
  /** Monitored folders that are missing, refused, or only partly watched. */
  unwatched: FolderHealth[];
  /** No folder is configured to be monitored. */
  noFolders: boolean;
  unreadableFiles: number;
  tokenUnreadable: boolean;
}

export function healthProblems(health: Health): HealthProblems | null {
  const problems: HealthProblems = {
    nothingWatched: health.watcher === null || health.folders_watched === 0,
    watcherError: health.watcher_error,
    unwatched: health.folders.filter(
      (f) => f.state === "missing" || f.state === "refused" || f.state === "partial",
    ),
    noFolders: health.folders.length === 0,
    unreadableFiles: health.unreadable_files,
    tokenUnreadable: health.token_unreadable,
  };
  const any =
    problems.nothingWatched ||
    problems.unwatched.length > 0 ||
    problems.unreadableFiles > 0 ||
    problems.tokenUnreadable;
  return any ? problems : null;
}
