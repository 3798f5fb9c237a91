// Values of the server page computed from its record and the host's addresses.

import { splitHostPort } from '../util/net';
import type { ServerInstance } from '../types';

export type TabKey = 'console' | 'content' | 'files' | 'players' | 'backups' | 'settings';

const TAB_KEYS: TabKey[] = ['console', 'content', 'files', 'players', 'backups', 'settings'];

export function initialTab(query: string | null): TabKey {
  return TAB_KEYS.includes(query as TabKey) ? (query as TabKey) : 'console';
}

export const contentAvailable = (s: ServerInstance) =>
  s.config.loader !== 'vanilla' && s.config.edition !== 'bedrock';

export function tabsFor(s: ServerInstance): { key: TabKey; label: string }[] {
  return [
    { key: 'console', label: 'Console' },
    ...(contentAvailable(s) ? [{ key: 'content' as const, label: 'Content' }] : []),
    { key: 'files', label: 'Files' },
    { key: 'players', label: 'Players' },
    { key: 'backups', label: 'Backups' }
  ];
}

export const ramPercent = (s: ServerInstance) =>
  Math.min(100, (s.ram_used_mb / Math.max(s.config.ram_mb, 1)) * 100);

export function joinAddress(s: ServerInstance, localIp: string | null, publicIp: string | null): string {
  if (s.upnp_external_address) return s.upnp_external_address;
  const bedrock = s.config.edition === 'bedrock';
  const host = publicIp ?? localIp ?? 'this-host';
  return bedrock ? host : `${host}:${s.config.port}`;
}

export interface BedrockAddress {
  host: string;
  port: string;
}

export function bedrockAddress(s: ServerInstance, address: string): BedrockAddress | null {
  if (s.config.edition !== 'bedrock') return null;
  const split = splitHostPort(address);
  return { host: split.host, port: split.port === '' ? String(s.config.port) : split.port };
}

export const inviteLink = (address: BedrockAddress | null) =>
  address === null ? null : `hollowquill://join/bedrock/${address.host}/${address.port}`;

const METHOD_LABELS: Record<string, string> = {
  direct: 'Direct Connect — port forwarding confirmed reachable'
};

export function recommendedLabel(s: ServerInstance): string | null {
  if (s.status !== 'online' || !s.recommended_method) return null;
  return METHOD_LABELS[s.recommended_method] ?? null;
}

export const showInvite = (s: ServerInstance, publicIp: string | null) =>
  s.config.edition === 'bedrock' && s.status === 'online' && s.recommended_method !== 'direct' && publicIp === null;

/** Lines of the console shown under a filter (case-insensitive substring). */
export function filterLines<T extends { text: string }>(lines: T[], filter: string): T[] {
  if (filter === '') return lines;
  const needle = filter.toLowerCase();
  return lines.filter((line) => line.text.toLowerCase().includes(needle));
}

/** The command line's history: Up and Down walk it, past the end is empty. */
export class CommandHistory {
  private entries: string[] = [];
  private cursor = 0;

  push(text: string): void {
    this.entries.push(text);
    this.cursor = this.entries.length;
  }

  /** The entry one step back, or null when already at the first. */
  up(): string | null {
    if (this.cursor <= 0) return null;
    this.cursor--;
    return this.entries[this.cursor];
  }

  /** The entry one step forward; the empty text once past the last; null at the end. */
  down(): string | null {
    if (this.cursor >= this.entries.length) return null;
    this.cursor++;
    return this.cursor < this.entries.length ? this.entries[this.cursor] : '';
  }
}
