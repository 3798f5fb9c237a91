// Rules of the players tab that need no page: action keys, the player-name
// rule the host applies, the relative "last seen" time, avatar addresses and
// the names as the tab shows them.

import type { KnownPlayer, PlayersResponse } from '../types';
import { shownNames, type ShownName } from '../util/names';

export type PlayerActionWord = 'kick' | 'ban' | 'unban' | 'op' | 'deop' | 'whitelist_add' | 'whitelist_remove';

/** Key of an action in flight: the action word, a colon and the player's name. */
export const actionKey = (action: PlayerActionWord | 'join', player: string) => `${action}:${player}`;

const JAVA_NAME = /^[A-Za-z0-9_]{1,16}$/;
// C0 and C1 controls, DEL and both quote marks.
const BEDROCK_FORBIDDEN = /[\u0000-\u001f\u007f-\u009f"']/;

export const JAVA_NAME_RULE = 'a Java player name is 1 to 16 letters, digits or underscores';
export const BEDROCK_NAME_RULE = 'a Bedrock player name is 1 to 16 characters, without control characters or quotes';

/**
 * The host's sentence refusing a player name, or null when the host takes it:
 * Java names are 1 to 16 letters, digits or underscores; Bedrock gamertags are
 * 1 to 16 characters without control characters or quotes.
 */
export function playerNameProblem(name: string, bedrock: boolean): string | null {
  if (name === '') return 'player name is required';
  if (!bedrock) return JAVA_NAME.test(name) ? null : JAVA_NAME_RULE;
  const characters = [...name].length;
  return characters <= 16 && !BEDROCK_FORBIDDEN.test(name) ? null : BEDROCK_NAME_RULE;
}

/** "just now", "5m ago", "3h ago" or "2d ago"; a time in the future is "just now". */
export function lastSeenText(lastSeen: string, now: number = Date.now()): string {
  const seconds = Math.max(0, Math.trunc((now - Date.parse(lastSeen)) / 1000));
  if (!Number.isFinite(seconds) || seconds < 60) return 'just now';
  const minutes = Math.trunc(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.trunc(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.trunc(hours / 24)}d ago`;
}

/**
 * The 64-pixel head image of a player from the avatar service, or null when no
 * service is configured (no name then leaves the browser).
 */
export function avatarUrl(serviceBase: string | null | undefined, name: string): string | null {
  if (!serviceBase) return null;
  return `${serviceBase.replace(/\/+$/, '')}/avatar/${encodeURIComponent(name)}/64`;
}

/** One or two letters shown in place of an avatar. */
export function initials(name: string): string {
  const letters = name.replace(/[^\p{L}\p{N}]/gu, '');
  return (letters === '' ? name : letters).slice(0, 2).toUpperCase() || '?';
}

const distinct = (names: readonly string[]) => [...new Set(names)];

/**
 * The record with each name once per list, in the order first met: the
 * server's files may list a name twice (one name under two UUIDs after a
 * change of online mode). A known player listed twice keeps the latest
 * sighting.
 */
export function distinctPlayers(record: PlayersResponse): PlayersResponse {
  const known = new Map<string, KnownPlayer>();
  for (const player of record.offline) {
    const seen = known.get(player.name);
    if (!seen || Date.parse(player.last_seen) > Date.parse(seen.last_seen)) known.set(player.name, player);
  }
  return {
    online: distinct(record.online),
    offline: [...known.values()],
    pending: distinct(record.pending),
    ops: distinct(record.ops),
    whitelist: distinct(record.whitelist),
    banned: distinct(record.banned)
  };
}

/**
 * Every name the tab shows (join requests, online and known players, the
 * whitelist and the ban list), as it reads beside the others: players'
 * names are identifiers, and one that reads like another is marked. The
 * function given works them out again only when the names of a record
 * differ from the last one's (the tab refreshes every few seconds, mostly to
 * the same players).
 */
export function shownPlayers(): (record: PlayersResponse) => Map<string, ShownName> {
  let last: string[] = [];
  let shown = new Map<string, ShownName>();
  return (record) => {
    const known = record.offline.map((player) => player.name);
    const names = distinct([...record.pending, ...record.online, ...known, ...record.whitelist, ...record.banned]);
    if (names.length !== last.length || names.some((name, index) => name !== last[index])) {
      const forms = shownNames(names, [], 'identifier');
      shown = new Map(names.map((name, index) => [name, forms[index]]));
      last = names;
    }
    return shown;
  };
}
