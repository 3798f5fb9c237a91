// Rules of the files tab that need no page: entries' names and the
// breadcrumb, size texts, the confirmation and overlay sentences, the drag
// counter and the texts of failed actions. Folders and entries are named by
// their ids ("" is the server folder), whatever bytes their names hold.

import type { FileEntry } from '../types';
import { nameOfId, nameOfSegment, namesOfId } from '../util/entry-id';
import { nameInText, quotedName, SERVER_FILES, shownNames, soleName, type ShownName } from '../util/names';
import { sizeText } from './backups';

/** An entry's name as text, read from its id. */
export const entryName = (entry: Pick<FileEntry, 'id'>) => nameOfId(entry.id);

export interface Crumb {
  /** The folder's name as text. */
  name: string;
  /** The folder's id. */
  id: string;
}

/** One crumb per folder of the id's path, each leading to that folder. */
export function breadcrumbs(folderId: string): Crumb[] {
  if (folderId === '') return [];
  const segments = folderId.split('/');
  return segments.map((segment, index) => ({ name: nameOfSegment(segment), id: segments.slice(0, index + 1).join('/') }));
}

const GIB = 1024 * 1024 * 1024;

/** "1023 B", "1.0 KB", "1.0 MB" … up to gigabytes. */
export const fileSizeText = (bytes: number) => (bytes < GIB ? sizeText(bytes) : `${(bytes / GIB).toFixed(1)} GB`);

/**
 * The names of a folder's entries as its rows show them: beside each other
 * and beside the server's own files, which none may pass for.
 */
export const rowNames = (entries: readonly FileEntry[]): ShownName[] =>
  shownNames(entries.map(entryName), SERVER_FILES, 'identifier');

/** A file's or a folder's name shown alone. */
export const soleFileName = (name: string): ShownName => soleName(name, 'identifier');

/** The confirmation of a deletion names the entry as its row does. */
export const deleteMessage = (entry: FileEntry, name: ShownName = soleFileName(entryName(entry))) =>
  `Delete ${quotedName(name)}${entry.is_dir ? ' and everything inside it' : ''}? This can't be undone.`;

export const DISABLED_SUFFIX = '.disabled';

export const isDisabled = (name: string) => name.endsWith(DISABLED_SUFFIX);

/** The drop overlay's sentence; the folder's path is shown as the host shows names. */
export function overlayText(uploading: boolean, folderId: string): string {
  const path = namesOfId(folderId).join('/');
  return `${uploading ? 'Uploading…' : 'Drop files to upload'}${path === '' ? '' : ` to ${nameInText(soleFileName(path))}`}`;
}

// Drags: the counter of drag-enter events not yet matched by a drag-leave
// keeps the overlay while the pointer crosses the tab's own children. Only
// drags that carry files count.

export const carriesFiles = (types: readonly string[] | null | undefined) => types?.includes('Files') ?? false;

export const dragEntered = (counter: number, types: readonly string[] | null | undefined) =>
  carriesFiles(types) ? counter + 1 : counter;

export const dragLeft = (counter: number) => Math.max(0, counter - 1);

/** Percentage of an upload sent, whole, 0 while the total is unknown. */
export const sentPercent = (sent: number, total: number) =>
  total > 0 ? Math.min(100, Math.floor((sent / total) * 100)) : 0;

/** The error toast of a failed action: the host's sentence, else the fallback. */
export const failureText = (error: unknown, fallback: string) => (error instanceof Error && error.message) || fallback;

/** A failed upload names its file. */
export const uploadFailureText = (fileName: string, error: unknown) =>
  `${nameInText(soleFileName(fileName))}: ${failureText(error, 'Upload failed')}`;

export const isCancel = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';
