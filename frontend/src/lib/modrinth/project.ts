// Display rules of a Modrinth project: number and date texts, short digests,
// which versions suit a server, the compatibility chips and the links; and
// the hits of a search as they are drawn.

import type { ModrinthProject, ModrinthSearchHit, ModrinthVersion } from '../types';

/**
 * The hits of one search answer, each project once, where it is first
 * listed: an answer may list a project twice, and the results draw one card
 * per project.
 */
export function distinctHits(hits: readonly ModrinthSearchHit[]): ModrinthSearchHit[] {
  const seen = new Set<string>();
  return hits.filter((hit) => {
    if (seen.has(hit.project_id)) return false;
    seen.add(hit.project_id);
    return true;
  });
}

/** 2.3M, 1.5K or the plain number. */
export function numberText(value: number): string {
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(1)}M`;
  if (value >= 1_000) return `${(value / 1_000).toFixed(1)}K`;
  return String(value);
}

/** The browser's local date form: numeric year, short month name, numeric day. */
export function dateText(stamp: string, locale?: string): string {
  const date = new Date(stamp);
  if (Number.isNaN(date.getTime())) return stamp;
  return date.toLocaleDateString(locale, { year: 'numeric', month: 'short', day: 'numeric' });
}

/** The first 12 and last 8 characters of a digest; "not provided" without one. */
export function shortHash(hash: string | null | undefined): string {
  if (!hash) return 'not provided';
  if (hash.length <= 20) return hash;
  return `${hash.slice(0, 12)}…${hash.slice(-8)}`;
}

/**
 * The versions a server can use (its game version and, when given, its
 * loader), or all of them when there is no server or incompatible ones are
 * wanted too.
 */
export function shownVersions(
  versions: ModrinthVersion[],
  serverVersion: string | undefined,
  serverLoader: string | undefined,
  showIncompatible: boolean
): ModrinthVersion[] {
  if (!serverVersion || showIncompatible) return versions;
  return versions.filter(
    (version) =>
      version.game_versions.includes(serverVersion) && (!serverLoader || version.loaders.includes(serverLoader))
  );
}

const COMPATIBILITY_CHIPS = 8;

/** The newest eight game versions (given oldest first), newest first, and how many are left out. */
export function compatibilityChips(gameVersions: string[]): { chips: string[]; more: number } {
  const chips = gameVersions.slice(-COMPATIBILITY_CHIPS).reverse();
  return { chips, more: gameVersions.length - chips.length };
}

const MODRINTH_SITE = 'https://modrinth.com';

/** A project's page on the Modrinth web site. */
export const modrinthProjectUrl = (projectId: string) => `${MODRINTH_SITE}/project/${encodeURIComponent(projectId)}`;

/**
 * An address from a listing that may be rendered as a link: an absolute
 * https or http address, as it is; null for any other (a javascript: or
 * data: address, a relative one, none at all).
 */
export function webLink(address: string | null | undefined): string | null {
  if (!address) return null;
  let protocol: string;
  try {
    protocol = new URL(address).protocol;
  } catch {
    return null;
  }
  return protocol === 'https:' || protocol === 'http:' ? address : null;
}

export interface ProjectLink {
  label: string;
  url: string;
}

/** The project's links that may be rendered, in the sidebar's order. */
export const projectLinks = (
  project: Pick<ModrinthProject, 'issues_url' | 'source_url' | 'wiki_url' | 'discord_url'>
): ProjectLink[] =>
  [
    { label: 'Report issues', url: webLink(project.issues_url) },
    { label: 'View source', url: webLink(project.source_url) },
    { label: 'Visit wiki', url: webLink(project.wiki_url) },
    { label: 'Join Discord server', url: webLink(project.discord_url) }
  ].filter((link): link is ProjectLink => link.url !== null);
