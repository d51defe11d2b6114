// The records the backend hands the interface: the state snapshot with its
// parts, the surface details, the route rows, the detected key files and the
// seven settings. Fields the interface does not read are left open.

export type Light = 'protected' | 'needs_look' | 'blocked' | 'off' | 'allowed_temp';
export type ExitKind = 'key' | 'proxy' | 'none';
export type RouteName = 'direct' | 'system' | 'hy2-direct' | 'hy2' | 'tcp-direct' | 'tcp' | 'proxy';
export type SurfaceId = 'terminal' | 'remote' | 'desktop';
export type Band = 'high' | 'medium' | 'low';
export type Platform = 'macos' | 'windows' | 'linux';

export interface Exit {
  kind: ExitKind;
  name: string | null;
  latency_ms: number | null;
  route: RouteName | null;
  expires: string | null;
  // The app's own members: why the state is blocked (null when it is not),
  // and the local port that reason names.
  condition?: BlockCondition | null;
  held_port?: number | null;
}

export type BlockCondition =
  | 'auth_rejected'
  | 'unreachable'
  | 'channel_down'
  | 'unstable'
  | 'session_over'
  | 'offline'
  | 'not_running'
  | 'service_silent'
  | 'engine_restarting'
  | 'port_held';

export interface Evidence {
  rules_present: boolean;
  broker_healthy: boolean;
  all_pids_identified: boolean;
  probe_v4_ok: boolean;
  probe_v6_ok_or_disabled: boolean;
}

export interface Action {
  id: string;
  label: string;
}

export interface UnfencedProcess {
  pid: number;
  name: string;
  since: string;
}

export interface Update {
  available: boolean;
  version: string | null;
  downloaded: boolean;
  // Why nothing can be installed now (the check's failure, a release without
  // a package or refused, "DOWNLOAD:" and a failed download); null when all
  // is well.
  reason?: string | null;
  // The host that failed, when one did.
  host?: string | null;
  // What every view offers for this state.
  offer?: 'check' | 'get' | 'restart';
}

export interface ClaudeInfo {
  logged_in: boolean;
  entries: unknown[];
}

export interface Pending {
  op: string;
  text: string;
  percent: number;
}

export interface Surface {
  id: SurfaceId;
  label: string;
  score: number | null;
  band: Band | null;
  available: boolean;
  selected: boolean;
  live: boolean;
}

export interface State {
  light: Light;
  headline: string;
  detail: string;
  action: Action | null;
  exit: Exit;
  evidence: Evidence;
  unfenced: UnfencedProcess[];
  temp_allow_until: string | null;
  update: Update;
  claude: ClaudeInfo;
  pending: Pending | null;
  surfaces: Surface[];
  // Whether a daemon answered for this state; left open in older fixtures.
  daemon?: { running: boolean } | null;
  // The app's own members: where each install setting saved in this run
  // stands (null for one not saved), and the snapshot's number (of two, the
  // higher is the newer).
  settings_effect?: SettingsEffects | null;
  seq?: number;
}

// in_effect: the daemon took it and its rules are loaded; when_on: saved,
// in effect once isolation is on; waiting: the background service did not
// answer and gets it when it answers again; refused: the daemon refused it.
export type SettingStanding = 'in_effect' | 'when_on' | 'waiting' | 'refused';

export interface SettingsEffect {
  standing: SettingStanding;
  error_code: string | null;
  detail: string | null;
}

export interface SettingsEffects {
  allow_local_ports: SettingsEffect | null;
  custom_api_base: SettingsEffect | null;
}

export interface DimensionScore {
  id: string;
  label: string;
  points: number;
  max: number;
  reason: string;
  improve: string | null;
}

export interface SurfaceDetails {
  id: SurfaceId;
  label: string;
  score: number | null;
  band: Band | null;
  live: boolean;
  dimensions: DimensionScore[];
  basis: string;
}

export interface RouteRow {
  route: RouteName;
  kbps_up: number;
  latency_ms: number;
  reliable: boolean;
  current: boolean;
}

export interface DetectedKeyFile {
  path: string;
  name: string;
  expires: string | null;
}

export interface Settings {
  language: string;
  autostart: boolean;
  allow_local_ports: number[];
  custom_api_base: string | null;
  enhanced_protection: boolean;
  tray_color_icons: boolean;
  preferred_surface: string | null;
}

// The answer of shell.info.
export interface ShellInfo {
  platform: Platform;
  tray_available: boolean;
  reduce_transparency: boolean;
  reduce_motion: boolean;
  version: string;
  [key: string]: unknown;
}

// Payloads of the backend's events.
export interface ProgressEvent {
  op: string;
  percent: number;
  text: string;
}

export interface Consent {
  kind: string;
  text: string;
}

export interface Notice {
  code: string;
  headline: string;
  detail: string;
  action: Action | null;
}
