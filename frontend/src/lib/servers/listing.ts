// What the server list shows: the count line, the filter and sort, and the
// join address of each card.

import { splitHostPort } from '../util/net';
import type { ServerInstance } from '../types';

export type SortKey = 'name' | 'status' | 'recent';

export function countLine(count: number): string {
  return `${count} server${count === 1 ? '' : 's'} on this host`;
}

export function filterServers(servers: ServerInstance[], search: string): ServerInstance[] {
  const needle = search.trim().toLowerCase();
  return servers.filter((s) => s.config.name.toLowerCase().includes(needle));
}

const STATUS_ORDER: Record<string, number> = { online: 0, starting: 1, stopping: 2, offline: 3, errored: 4 };

const lastActive = (s: ServerInstance) => Date.parse(s.last_started_at ?? s.created_at) || 0;

export function sortServers(servers: ServerInstance[], key: SortKey): ServerInstance[] {
  const copy = servers.slice();
  if (key === 'name') copy.sort((a, b) => a.config.name.localeCompare(b.config.name));
  else if (key === 'status') copy.sort((a, b) => (STATUS_ORDER[a.status] ?? 9) - (STATUS_ORDER[b.status] ?? 9));
  else copy.sort((a, b) => lastActive(b) - lastActive(a));
  return copy;
}

export interface CardJoin {
  /** Address rows: the address, plus the port row for Bedrock. */
  address: string;
  port: string | null;
  /** Set instead of the rows: the invitation link for the Tessary app. */
  invite: string | null;
  badge: string | null;
}

export function cardJoin(s: ServerInstance, localIp: string | null, publicIp: string | null): CardJoin {
  const host = publicIp ?? localIp ?? 'this-host';
  const method = s.status === 'online' ? s.recommended_method : null;
  const bedrock = s.config.edition === 'bedrock';
  let address: string;
  let badge: string | null = null;
  if (method === 'direct' && s.upnp_external_address) {
    address = s.upnp_external_address;
    badge = 'Direct Connect (Port Forwarding)';
  } else {
    address = bedrock ? host : `${host}:${s.config.port}`;
  }
  if (!bedrock) return { address, port: null, invite: null, badge };

  let port = String(s.config.port);
  if (address.includes(':')) {
    const split = splitHostPort(address);
    address = split.host;
    if (split.port !== '') port = split.port;
  }
  const invite =
    s.status === 'online' && method !== 'direct' && publicIp === null
      ? `hollowquill://join/bedrock/${address}/${port}`
      : null;
  return { address, port, invite, badge };
}
