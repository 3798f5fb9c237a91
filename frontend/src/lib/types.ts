// Records the host sends and accepts, in their JSON form.

export type Edition = 'java' | 'bedrock' | 'javageyser';
export type Loader = 'vanilla' | 'paper' | 'fabric' | 'forge';
export type ServerStatus = 'offline' | 'starting' | 'online' | 'stopping' | 'restarting' | 'errored';
export type Difficulty = 'peaceful' | 'easy' | 'normal' | 'hard';

export interface ServerConfig {
  name: string;
  edition: Edition;
  version: string;
  loader: Loader;
  ram_mb: number;
  port: number;
  bedrock_port: number | null;
  java_major: number;
  view_distance: number;
  simulation_distance: number;
  cpu_limit_percent: number | null;
  backup_enabled: boolean;
  backup_interval_secs: number;
  max_backups: number;
  discord_webhook_url: string | null;
  discord_player_count_updates: boolean;
  crash_diagnostics_enabled: boolean;
  auto_restart_on_crash: boolean;
  lan_broadcast_enabled: boolean;
  difficulty: string;
  private_mode: boolean;
  lan_open: boolean;
  force_relay: boolean;
}

export interface KnownPlayer {
  name: string;
  last_seen: string;
}

export interface ServerInstance {
  id: string;
  config: ServerConfig;
  status: ServerStatus;
  player_count: number;
  max_players: number;
  cpu_percent: number | null;
  ram_used_mb: number;
  ping_ms: number | null;
  upnp_external_address: string | null;
  recommended_method: string | null;
  online_players: string[];
  known_players: KnownPlayer[];
  pending_join_requests: string[];
  created_at: string;
  last_started_at: string | null;
  restart_recommended: boolean;
  restart_reason: string | null;
}

/** The body of POST /api/servers as the create dialog sends it. */
export interface NewServerBody {
  name: string;
  edition: Edition;
  loader: Loader;
  version: string;
  ram_mb: number;
  port: number | null;
  view_distance: number;
  simulation_distance: number;
  difficulty: Difficulty;
  private_mode: boolean;
  cpu_limit_percent: number | null;
  backup_enabled: boolean;
  discord_webhook_url: string | null;
  crash_diagnostics_enabled: boolean;
}

export type ServerConfigPatch = Partial<
  Pick<
    ServerConfig,
    | 'ram_mb'
    | 'view_distance'
    | 'simulation_distance'
    | 'cpu_limit_percent'
    | 'discord_webhook_url'
    | 'discord_player_count_updates'
    | 'backup_enabled'
    | 'backup_interval_secs'
    | 'max_backups'
    | 'crash_diagnostics_enabled'
    | 'auto_restart_on_crash'
    | 'lan_broadcast_enabled'
    | 'difficulty'
    | 'private_mode'
    | 'force_relay'
  >
>;

export interface CloudSettings {
  url: string;
  anon_key: string;
}

/**
 * GET /api/config: null on a host with neither cloud settings nor an avatar
 * service; otherwise the cloud members (null without cloud settings) and,
 * when the host names one, the avatar service's address.
 */
export interface HostConfig {
  url: string | null;
  anon_key: string | null;
  avatar_url?: string | null;
}

export interface JavaCheck {
  available: boolean;
  version: string | null;
}

/** The Java check for a game version: the Java major it needs (null when the host could not tell) and whether that runtime is installed. */
export interface JavaNeed extends JavaCheck {
  required_java_major: number | null;
  required_java_installed: boolean;
}

export interface PortCheck {
  port: number;
  available: boolean;
}

export interface NetworkInfo {
  local_ip: string;
  mdns_hostname: string;
  public_ipv4: string | null;
}

/** The dashboard address for another device, with this host's access key. */
export interface DeviceLinkInfo {
  url: string;
}

export interface AiStatus {
  downloaded: boolean;
  downloading: boolean;
  downloaded_bytes: number;
  total_bytes: number;
}

export interface NetworkCheckMethod {
  id: string;
  label: string;
  status: string;
  detail: string | null;
}

export interface PlayersResponse {
  online: string[];
  offline: KnownPlayer[];
  pending: string[];
  ops: string[];
  whitelist: string[];
  banned: string[];
}

export interface FileEntry {
  /** The name as text, each byte that is not UTF-8 made U+FFFD: shown from `id` instead. */
  name: string;
  is_dir: boolean;
  size: number;
  /** The entry's id (lib/util/entry-id.ts): what every action names it by. */
  id: string;
}

export interface BackupEntry {
  filename: string;
  kind: 'base' | 'delta' | 'emergency';
  taken_at: string;
  size_bytes: number;
}

export interface UpdatedFile {
  old_name: string;
  new_name: string;
}

/** A file update-all could not update, and the host's sentence saying why. */
export interface FailedUpdate {
  file: string;
  message: string;
}

/** Update-all's answer: `message` is the one sentence for every failure, null when none failed. */
export interface UpdateAllAnswer {
  updated: UpdatedFile[];
  failed: FailedUpdate[];
  message: string | null;
}

export interface CrashEvent {
  type: 'crash';
  server_id: string;
  server_name: string;
  exit_code: number | null;
  probable_cause: string;
  ai_generated: boolean;
  log_excerpt: string;
  emergency_backup: string | null;
}

// Modrinth's records as the host passes them on (Modrinth's own field names).

export interface ModrinthSearchHit {
  project_id: string;
  slug: string;
  title: string;
  description: string;
  icon_url: string | null;
  downloads: number;
  follows: number;
  categories: string[];
  project_type: string;
  author: string;
  versions: string[];
  client_side: string;
  server_side: string;
}

export interface ModrinthSearchResponse {
  hits: ModrinthSearchHit[];
  total_hits: number;
}

export interface ModrinthGalleryImage {
  url: string;
  title: string | null;
  description: string | null;
}

export interface ModrinthProject {
  id: string;
  slug: string;
  project_type: string;
  title: string;
  description: string;
  body: string;
  icon_url: string | null;
  downloads: number;
  followers: number;
  categories: string[];
  gallery: ModrinthGalleryImage[];
  source_url: string | null;
  issues_url: string | null;
  wiki_url: string | null;
  discord_url: string | null;
  client_side: string;
  server_side: string;
  game_versions: string[];
  loaders: string[];
  published: string;
  updated: string;
  license: { id: string; name: string; url: string | null };
}

export interface ModrinthTeamMember {
  role: string;
  user: { username: string; avatar_url: string | null };
}

export interface ModrinthDependency {
  project_id: string | null;
  version_id: string | null;
  dependency_type: string;
}

export interface ModrinthVersionFile {
  url: string;
  filename: string;
  primary: boolean;
  hashes: { sha512: string | null; sha1: string | null };
}

export interface ModrinthVersion {
  id: string;
  project_id: string;
  name: string;
  version_number: string;
  game_versions: string[];
  loaders: string[];
  dependencies: ModrinthDependency[];
  files: ModrinthVersionFile[];
}

/** One installed file of a server's content folders (null members: not identified on Modrinth). */
export interface ContentEntry {
  filename: string;
  content_dir: string;
  disabled: boolean;
  project_id: string | null;
  slug: string | null;
  project_type: string | null;
  title: string | null;
  icon_url: string | null;
  version_number: string | null;
  client_side: string | null;
  update_available: boolean;
  /** The file's id (lib/util/entry-id.ts): what every action names it by. */
  id: string;
}
