// Rules of the content tab that need no page: the content types a server
// takes, the folders uploads go to, the search request, the toasts of
// updates, the selection of rows and the steps of a version switch.

import type { ContentEntry, ModrinthSearchHit, ModrinthVersion, ServerConfig, UpdateAllAnswer } from '../types';
import { nameOfId } from '../util/entry-id';
import { nameInText, shownName, soleName } from '../util/names';

export interface ContentType {
  key: string;
  label: string;
}

const PAPER_TYPES: ContentType[] = [
  { key: 'plugin', label: 'Plugins' },
  { key: 'datapack', label: 'Data Packs' },
  { key: 'resourcepack', label: 'Resource Packs' }
];

const MOD_TYPES: ContentType[] = [
  { key: 'mod', label: 'Mods' },
  { key: 'modpack', label: 'Modpacks' },
  { key: 'resourcepack', label: 'Resource Packs' },
  { key: 'shader', label: 'Shaders' }
];

/** The content types of a server's loader, in the order the tab offers them. */
export const contentTypes = (loader: string): ContentType[] => (loader === 'paper' ? PAPER_TYPES : MOD_TYPES);

const UPLOAD_FOLDERS: Record<string, string> = {
  resourcepack: 'resourcepacks',
  shader: 'shaderpacks',
  plugin: 'plugins',
  datapack: 'datapacks'
};

/** The server folder that files of a content type are uploaded into. */
export const uploadFolder = (type: string) => UPLOAD_FOLDERS[type] ?? 'mods';

/**
 * The kinds an upload from the installed view can go to: one per folder
 * (modpacks share the mods folder, so they are not offered apart).
 */
export const uploadKinds = (loader: string) => contentTypes(loader).filter((type) => type.key !== 'modpack');

const LOADER_TYPES = new Set(['mod', 'modpack', 'plugin']);

/** The loader a search or a version list is narrowed to: only for mods, modpacks and plugins. */
export const searchLoader = (type: string | null | undefined, loader: string) =>
  type && LOADER_TYPES.has(type) ? loader : undefined;

/** Resource packs and shaders run on the client: their searches name no environment. */
export const searchEnvironment = (type: string) =>
  type === 'resourcepack' || type === 'shader' ? undefined : 'server_side';

/** Types whose browse filters show the locked loader. */
export const showsLoaderFilter = (type: string) => !['resourcepack', 'shader', 'datapack'].includes(type);

export const CATEGORIES = [
  'adventure',
  'decoration',
  'economy',
  'equipment',
  'food',
  'game-mechanics',
  'library',
  'magic',
  'minigame',
  'mobs',
  'optimization',
  'social',
  'storage',
  'technology',
  'transportation',
  'utility',
  'worldgen'
] as const;

export const CATEGORY_SYMBOLS: Record<string, string> = {
  adventure: '⚔',
  decoration: '✿',
  economy: '¤',
  equipment: '◆',
  food: '♨',
  'game-mechanics': '⚙',
  library: '▤',
  magic: '✦',
  minigame: '♟',
  mobs: '☠',
  optimization: '⚡',
  social: '☺',
  storage: '▣',
  technology: '⌁',
  transportation: '➜',
  utility: '✚',
  worldgen: '⛰'
};

/** "game-mechanics" → "Game mechanics". */
export function categoryLabel(key: string): string {
  const text = key.replaceAll('-', ' ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export const LICENSES = [
  { value: '', label: 'Any' },
  { value: 'MIT', label: 'MIT' },
  { value: 'Apache-2.0', label: 'Apache 2.0' },
  { value: 'GPL-3.0-only', label: 'GPL v3' },
  { value: 'LGPL-3.0-only', label: 'LGPL v3' },
  { value: 'MPL-2.0', label: 'MPL 2.0' },
  { value: 'CC0-1.0', label: 'CC0 (Public Domain)' }
];

export const SORTS = [
  { value: 'relevance', label: 'Relevance' },
  { value: 'downloads', label: 'Downloads' },
  { value: 'follows', label: 'Follows' },
  { value: 'newest', label: 'Newest' },
  { value: 'updated', label: 'Recently updated' }
];

export const PAGE_SIZES = [10, 20, 50];

export interface SearchState {
  query: string;
  type: string;
  categories: string[];
  license: string;
  sort: string;
  pageSize: number;
  page: number;
}

/** The parameters of one search for a server; undefined ones are left out of the request. */
export function searchParameters(config: Pick<ServerConfig, 'loader' | 'version'>, state: SearchState) {
  return {
    query: state.query,
    project_type: state.type,
    game_version: config.version,
    loader: searchLoader(state.type, config.loader),
    categories: state.categories.join(','),
    environment: searchEnvironment(state.type),
    license: state.license === '' ? undefined : state.license,
    sort: state.sort,
    limit: String(state.pageSize),
    offset: String(state.page * state.pageSize)
  };
}

export const pageCount = (totalHits: number, pageSize: number) => Math.max(1, Math.ceil(totalHits / pageSize));

/** The page to go to, kept inside the pager's range. */
export const clampPage = (page: number, count: number) => Math.min(Math.max(page, 0), count - 1);

/** The hits shown: with hideInstalled, those of projects not installed yet. */
export const shownHits = (hits: ModrinthSearchHit[], installed: Map<string, string[]>, hideInstalled: boolean) =>
  hideInstalled ? hits.filter((hit) => !installed.has(hit.project_id)) : hits;

/** The search field's placeholder, e.g. "Search mods for Fabric 1.21.1…". */
export const searchPlaceholder = (typeLabel: string, loader: string, version: string) =>
  `Search ${typeLabel.toLowerCase()} for ${loaderName(loader)} ${version}…`;

export const loaderName = (loader: string) => loader.charAt(0).toUpperCase() + loader.slice(1);

// Installed entries, keyed and acted on by their ids.

export const enabledName = (filename: string) => filename.replace(/\.disabled$/, '');

/** The entry's file name as text, read from its id. */
export const fileName = (entry: Pick<ContentEntry, 'id'>) => nameOfId(entry.id);

/** Modrinth's title, or the file name without a final ".disabled". */
export const entryName = (entry: Pick<ContentEntry, 'title' | 'id'>) => entry.title ?? enabledName(fileName(entry));

/** The entry's name as it is shown alone: the installed entries are the server's files. */
export const entryTitle = (entry: Pick<ContentEntry, 'title' | 'id'>) => shownName(entryName(entry), 'identifier');

/** The enabled entries every joining player needs as well. */
export const clientRequired = (entries: ContentEntry[]) =>
  entries.filter((entry) => !entry.disabled && entry.client_side === 'required');

/** Only Fabric and Forge servers hand client mods to their players. */
export const offersClientMods = (loader: string, entries: ContentEntry[]) =>
  (loader === 'fabric' || loader === 'forge') && clientRequired(entries).length > 0;

const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? '' : 's'}`;

export const mustHaveText = (count: number) => `${count} must-have${count === 1 ? '' : 's'}`;
export const mustHaveTitle = (count: number) => `${plural(count, 'mod')} every joining player needs too`;
export const selectedDeleteMessage = (count: number) =>
  `Delete ${plural(count, 'selected item')}? This can't be undone.`;

/** Project id → installed file names, for the entries identified on Modrinth. */
export function installedProjects(entries: ContentEntry[]): Map<string, string[]> {
  const map = new Map<string, string[]>();
  for (const entry of entries) {
    if (!entry.project_id) continue;
    map.set(entry.project_id, [...(map.get(entry.project_id) ?? []), entry.filename]);
  }
  return map;
}

export const updateAllMessage = (updated: number) =>
  updated > 0 ? `Updated ${plural(updated, 'mod')}.` : 'Everything is already up to date.';

export interface UpdateAllSteps {
  update: () => Promise<UpdateAllAnswer | undefined>;
  reload: () => Promise<unknown>;
  error: (message: string) => void;
  success: (message: string) => void;
}

/**
 * Updates every mod and tells the outcome: how many were updated, when any
 * were, then the host's own sentence for those it could not update (the
 * sentence of its "content_failed" event too, so the two make one toast).
 * "Everything is already up to date." only when nothing was updated and
 * nothing failed.
 */
export async function updateAll(steps: UpdateAllSteps): Promise<void> {
  let answer: UpdateAllAnswer | undefined;
  try {
    answer = await steps.update();
    await steps.reload();
  } catch (error) {
    steps.error(messageOf(error, 'Update failed'));
    return;
  }
  const updated = answer?.updated?.length ?? 0;
  const failure = answer?.message || null;
  if (updated > 0 || failure === null) steps.success(updateAllMessage(updated));
  if (failure !== null) steps.error(failure);
}

export const updateOneMessage = (updated: unknown, title: string) =>
  updated !== null && updated !== undefined && updated !== false ? `Updated ${title}.` : 'Already up to date.';

/**
 * The selection after a click on a row's checkbox (or on the row while a
 * selection exists): a plain click toggles the row; a click with Shift held
 * gives every row from the last one clicked to this one the state the
 * clicked row takes.
 */
export function selectRows(
  order: string[],
  selection: ReadonlySet<string>,
  anchor: string | null,
  clicked: string,
  shift: boolean
): Set<string> {
  const next = new Set(selection);
  const select = !selection.has(clicked);
  const from = anchor === null ? -1 : order.indexOf(anchor);
  const to = order.indexOf(clicked);
  const range = shift && from >= 0 && to >= 0 ? order.slice(Math.min(from, to), Math.max(from, to) + 1) : [clicked];
  for (const path of range) {
    if (select) next.add(path);
    else next.delete(path);
  }
  return next;
}

/** The file a version installs: its primary file, else its first; none when it has no files. */
export const installableFile = (version: Pick<ModrinthVersion, 'files'>) =>
  version.files.find((file) => file.primary) ?? version.files[0] ?? null;

export interface SwitchSteps {
  install: () => Promise<unknown>;
  remove: (id: string) => Promise<unknown>;
  error: (message: string) => void;
  success: (message: string) => void;
}

export const messageOf = (error: unknown, fallback: string) => (error instanceof Error && error.message) || fallback;

/**
 * Switches an entry to another version: installs the new file first and only
 * then removes the old one, whenever its full name differs from the new
 * file's (so a disabled "x.jar.disabled" does not stay beside a new "x.jar").
 * A removal that fails is reported with both names. Answers whether the new
 * version was installed.
 */
export async function switchVersion(entry: ContentEntry, version: ModrinthVersion, steps: SwitchSteps): Promise<boolean> {
  const file = installableFile(version);
  if (file === null) {
    steps.error(`version ${version.id} has no downloadable files`);
    return false;
  }
  try {
    await steps.install();
  } catch (error) {
    steps.error(messageOf(error, 'Switch failed'));
    return false;
  }
  const old = fileName(entry);
  if (file.filename !== old) {
    try {
      await steps.remove(entry.id);
    } catch (error) {
      steps.error(
        `Installed ${nameInText(soleName(file.filename, 'identifier'))}, but could not remove ${nameInText(soleName(old, 'identifier'))}: ${messageOf(error, 'Delete failed')}`
      );
      return true;
    }
  }
  steps.success('Switched version.');
  return true;
}

/** The Modrinth web page of an entry's project, or null when it was not identified. */
export function projectPageLink(site: string, entry: Pick<ContentEntry, 'project_type' | 'slug'>): string | null {
  if (!entry.slug || !entry.project_type) return null;
  return `${site}/${entry.project_type}/${entry.slug}`;
}

export const MODRINTH_SITE = 'https://modrinth.com';

