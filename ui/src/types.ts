// Records exchanged with the back end, in their JSON form (snake_case keys).
// Enumerations arrive as the value's name; unknown names are shown as they come.

export type ThreatType =
  | "HighEntropyFile"
  | "MassEncryption"
  | "HoneypotTriggered"
  | "RansomwareExtension"
  | "VSSDeleteAttempt"
  | "SuspiciousProcess";

export type Severity = "Low" | "Medium" | "High" | "Critical";

export type ActionTaken = "Blocked" | "ProcessKilled" | "Alerted" | "Quarantined" | "Logged";

export interface ThreatEvent {
  id: string;
  timestamp: string;
  threat_type: ThreatType | (string & {});
  severity: Severity | (string & {});
  file_path: string;
  process_name: string | null;
  process_pid: number | null;
  entropy: number | null;
  action_taken: ActionTaken | (string & {});
  description: string;
}

export type ProtectionStatus = "disabled" | "active" | "paused";

export interface ProtectionStats {
  status: ProtectionStatus | (string & {});
  threats_blocked: number;
  files_monitored: number;
  honeypots_active: number;
  uptime_hours: number;
  last_scan: string;
}

export interface AppConfig {
  telegram_token: string | null;
  telegram_chat_id: string | null;
  protection_active: boolean;
  auto_kill_process: boolean;
  monitored_paths: string[];
  honeypot_paths: string[];
  start_with_windows: boolean;
  /** Absolute executable paths whose threats are only logged; absent in older files. */
  trusted_programs?: string[];
  preservation_enabled?: boolean;
  preservation_size_limit_mb?: number;
  preservation_vault_cap_mb?: number;
  preservation_retention_days?: number;
  preservation_vault_folders?: string[];
}

/** The answer of `cmd_restore_files`. */
export interface RestoreResult {
  restored: number;
  failed: { path: string; reason: string }[];
}

export type ViewName = "dashboard" | "events" | "settings" | "onboarding";

export type ToastType = "critical" | "error" | "warning" | "success" | "info";

export interface ToastMessage {
  id: number;
  message: string;
  type: ToastType | (string & {});
}

/** The system the back end runs on; anything but "linux" is treated as Windows. */
export type Platform = "windows" | "linux";

/** How the watcher stands on one monitored folder. */
export type FolderState = "watched" | "missing" | "refused" | "inactive";

export interface FolderHealth {
  path: string;
  state: FolderState | (string & {});
  /** Why the folder is not watched (the system's error text), if it is not. */
  reason: string | null;
}

/** What the watcher actually covers, from `cmd_get_health`. */
export interface Health {
  /** The watcher in use, or null when none could be created. */
  watcher: string | null;
  watcher_error: string | null;
  folders: FolderHealth[];
  folders_watched: number;
  folders_not_watched: number;
  watches_refused: number;
  queue_overflows: number;
  unreadable_files: number;
  token_unreadable: boolean;
  /**
   * Whether this user may change the settings. Only the system service says
   * no (to users outside its administrators); absent means yes.
   */
  can_configure: boolean;
  /** The preservation mode ("pre-content", "open-perm") or why there is none. */
  preservation?: { mode: string; vault_bytes: number; stalls: number };
}
