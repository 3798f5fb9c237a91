// Entry ids as the host writes them, for the unit tests.

const UNRESERVED = /^[A-Za-z0-9\-._~/]$/;

/** The id of the entry at `path`: its UTF-8 bytes, or the bytes given, "/" between the names. */
export function idOf(path: string | readonly number[]): string {
  const bytes = typeof path === 'string' ? new TextEncoder().encode(path) : path;
  return Array.from(bytes, (byte) => {
    const character = String.fromCharCode(byte);
    return UNRESERVED.test(character) ? character : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }).join('');
}
