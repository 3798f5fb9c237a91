// Rules of the create-server dialog that do not depend on the page: the
// request body, the free-port search, the RAM meter and the world chooser.

import type { Difficulty, Edition, JavaNeed, Loader, NewServerBody, ServerInstance } from '../types';

export interface CreateForm {
  name: string;
  edition: Edition;
  loader: Loader;
  version: string;
  ramMb: number;
  port: number | null;
  viewDistance: number;
  simulationDistance: number;
  difficulty: Difficulty;
  privateMode: boolean;
  cpuLimitEnabled: boolean;
  cpuLimit: number;
  backupEnabled: boolean;
  discordWebhook: string;
  crashDiagnostics: boolean;
}

export function createBody(form: CreateForm): NewServerBody {
  const webhook = form.discordWebhook.trim();
  return {
    name: form.name.trim(),
    edition: form.edition,
    loader: form.loader,
    version: form.version,
    ram_mb: form.ramMb,
    port: form.port,
    view_distance: form.viewDistance,
    simulation_distance: form.simulationDistance,
    difficulty: form.difficulty,
    private_mode: form.privateMode,
    cpu_limit_percent: form.cpuLimitEnabled ? form.cpuLimit : null,
    backup_enabled: form.backupEnabled,
    discord_webhook_url: webhook === '' ? null : webhook,
    crash_diagnostics_enabled: form.crashDiagnostics
  };
}

export interface JavaBadge {
  text: string;
  /** The Java the version needs is installed. */
  ready: boolean;
}

/**
 * The badge beside the version: the Java it needs and whether the host has
 * it or fetches it on create. `need` is the host's answer for that version,
 * or null when the check failed.
 */
export function javaBadge(gameVersion: string, need: JavaNeed | null): JavaBadge {
  if (need === null || need.required_java_major === null) {
    return { text: `Could not tell which Java ${gameVersion} needs`, ready: false };
  }
  const java = `Java ${need.required_java_major}`;
  return need.required_java_installed
    ? { text: `Needs ${java} — installed`, ready: true }
    : { text: `Needs ${java} — installed automatically on create`, ready: false };
}

/** The sentence for a port field that is not a whole number from 1 to 65535, else null. */
export function portProblem(port: number | null | undefined): string | null {
  if (port === null || port === undefined || Number.isNaN(port)) return 'Enter a port number.';
  if (!Number.isInteger(port) || port < 1 || port > 65535) return 'The port must be a whole number from 1 to 65535.';
  return null;
}

export interface WorldPicker {
  /** The files the chooser offers, as its `accept` attribute. */
  accept: string;
  /** The note under it. */
  hint: string;
}

/**
 * The chooser of an existing world: a Bedrock server also takes the
 * .mcworld that Bedrock exports; a Java one takes a .zip only.
 */
export function worldPicker(edition: Edition): WorldPicker {
  if (edition === 'bedrock') {
    return {
      accept: '.zip,.mcworld',
      hint: "A .mcworld, or a .zip of your world folder (the folder that contains level.dat and db). It's imported right after the server is created."
    };
  }
  return {
    accept: '.zip',
    hint: "A .zip of your world folder (e.g. zip the folder that contains level.dat). It's imported right after the server is created."
  };
}

export const distanceLimits = (edition: Edition) =>
  edition === 'bedrock' ? { view: 96, simulation: 12 } : { view: 32, simulation: 32 };

export const FREE_PORT_TRIES = 200;

/**
 * The first port from `start` that no registered server uses and the host
 * reports free. A failed check ends the search on the current candidate.
 */
export async function findFreePort(
  start: number,
  servers: ServerInstance[],
  check: (port: number) => Promise<{ available: boolean }>
): Promise<number> {
  const used = new Set<number>();
  for (const s of servers) {
    used.add(s.config.port);
    if (s.config.bedrock_port !== null && s.config.bedrock_port !== undefined) used.add(s.config.bedrock_port);
  }
  let candidate = start;
  for (let tries = 0; tries < FREE_PORT_TRIES; tries++, candidate++) {
    if (used.has(candidate)) continue;
    try {
      if ((await check(candidate)).available) return candidate;
    } catch {
      return candidate;
    }
  }
  return candidate;
}

/** The machine's memory in MB as the browser reports it (8192 when it does not). */
export function machineMemoryMb(deviceMemoryGb: number | undefined): number {
  return deviceMemoryGb ? Math.round(deviceMemoryGb * 1024) : 8192;
}

export type RamLevel = 'safe' | 'warn' | 'danger';

export interface RamMeter {
  max: number;
  percent: number;
  level: RamLevel;
  note: string;
}

export function ramMeter(ramMb: number, machineMb: number): RamMeter {
  const max = Math.max(machineMb - 1024, 2048);
  const percent = Math.min(100, (100 * ramMb) / Math.max(machineMb - 512, 1024));
  const level: RamLevel = percent < 60 ? 'safe' : percent < 85 ? 'warn' : 'danger';
  const note =
    level === 'danger'
      ? 'Leaves little headroom for the host'
      : level === 'warn'
        ? 'Getting close to total system RAM'
        : `${Math.floor(max / 1024)} GB total`;
  return { max, percent, level, note };
}
