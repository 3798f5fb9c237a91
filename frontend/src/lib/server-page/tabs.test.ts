import { describe, expect, it, vi } from 'vitest';
import type { BackupEntry, ServerInstance } from '../types';
import { intervalMinutes, newestFirst, restoreTo, sizeText, type RestoreSteps } from './backups';
import { BEDROCK_NAME_RULE, JAVA_NAME_RULE, avatarUrl, distinctPlayers, initials, lastSeenText, playerNameProblem } from './players';

describe('players tab rules', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  const ago = (ms: number) => new Date(now - ms).toISOString();

  it.each([
    [59_000, 'just now'],
    [60_000, '1m ago'],
    [59 * 60_000 + 59_000, '59m ago'],
    [61 * 60_000, '1h ago'],
    [25 * 3_600_000, '1d ago'],
    [-3_600_000, 'just now']
  ])('%i ms ago reads %s', (ms, expected) => {
    expect(lastSeenText(ago(ms), now)).toBe(expected);
  });

  it.each([
    ['Steve', false, null],
    ['Alex_2009', false, null],
    ['ABCDEFGHIJKLMNOP', false, null],
    ['ABCDEFGHIJKLMNOPQ', false, JAVA_NAME_RULE],
    ['Steve\nop Mallory', false, JAVA_NAME_RULE],
    ['Cool Guy', false, JAVA_NAME_RULE],
    ['Jörg', false, JAVA_NAME_RULE],
    ['', false, 'player name is required'],
    ['Cool Guy 123', true, null],
    ['Jörg der Große', true, null],
    ['🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂', true, null],
    ['ABCDEFGHIJKLMNOPQ', true, BEDROCK_NAME_RULE],
    ['Steve\nop Mallory', true, BEDROCK_NAME_RULE],
    ['Say "hi"', true, BEDROCK_NAME_RULE],
    ["O'Neil", true, BEDROCK_NAME_RULE],
    ['Bell\u0085', true, BEDROCK_NAME_RULE]
  ])('%j (bedrock %s) is refused with %j', (name, bedrock, expected) => {
    expect(playerNameProblem(name, bedrock)).toBe(expected);
  });

  it('asks the avatar service only when one is configured', () => {
    expect(avatarUrl(null, 'Steve')).toBeNull();
    expect(avatarUrl('', 'Steve')).toBeNull();
    expect(avatarUrl('https://avatars.example/', 'Cool Guy')).toBe('https://avatars.example/avatar/Cool%20Guy/64');
  });

  it('lists a name the files hold twice once in each list, a known player at the latest sighting', () => {
    const record = {
      online: ['Alex', 'Alex'],
      offline: [
        { name: 'Steve', last_seen: ago(7_200_000) },
        { name: 'Eve', last_seen: ago(60_000) },
        { name: 'Steve', last_seen: ago(120_000) }
      ],
      pending: ['Bob', 'Bob'],
      ops: ['Steve', 'Steve'],
      whitelist: ['Steve', 'Alex', 'Steve'],
      banned: ['Steve', 'Steve']
    };
    expect(distinctPlayers(record)).toEqual({
      online: ['Alex'],
      offline: [
        { name: 'Steve', last_seen: ago(120_000) },
        { name: 'Eve', last_seen: ago(60_000) }
      ],
      pending: ['Bob'],
      ops: ['Steve'],
      whitelist: ['Steve', 'Alex'],
      banned: ['Steve']
    });
  });

  it.each([
    ['Steve', 'ST'],
    ['_x', 'X'],
    ['__', '__'],
    ['jörg', 'JÖ']
  ])('initials of %s are %s', (name, expected) => {
    expect(initials(name)).toBe(expected);
  });
});

describe('backups tab rules', () => {
  it.each([
    [90, 2],
    [30, 1],
    [null, 5],
    [600, 10]
  ])('an interval of %s s reads %i minute(s)', (secs, minutes) => {
    expect(intervalMinutes(secs)).toBe(minutes);
  });

  it.each([
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [3 * 1024 ** 3, '3072.0 MB']
  ])('%i bytes read %s', (bytes, expected) => {
    expect(sizeText(bytes)).toBe(expected);
  });

  const entries: BackupEntry[] = [
    { filename: 'a.zip', kind: 'base', taken_at: '2026-03-01T10:00:00.123456Z', size_bytes: 10 },
    { filename: 'b.zip', kind: 'delta', taken_at: '2026-03-01T10:05:00.654321Z', size_bytes: 20 }
  ];
  const stopped = { id: 's1', status: 'offline' } as ServerInstance;

  function steps(confirmed: boolean, restore: RestoreSteps['restore'] = async () => ({ archives_applied: 2 })) {
    return {
      confirm: vi.fn(async (_message: string) => confirmed),
      restore: vi.fn(restore),
      error: vi.fn(),
      success: vi.fn(),
      busy: vi.fn()
    };
  }

  it('lists the newest archive first and restores up to its own time stamp', async () => {
    const newest = newestFirst(entries)[0];
    expect(newest.filename).toBe('b.zip');
    const s = steps(true);
    await expect(restoreTo(stopped, newest, s)).resolves.toBe(true);
    expect(s.restore).toHaveBeenCalledWith('2026-03-01T10:05:00.654321Z');
    expect(s.success).toHaveBeenCalledWith('Restore complete.');
    expect(s.busy.mock.calls).toEqual([[true], [false]]);
  });

  it.each(['online', 'starting', 'stopping', 'errored'] as const)('a %s server is refused without asking', async (status) => {
    const s = steps(true);
    await expect(restoreTo({ ...stopped, status }, entries[0], s)).resolves.toBe(false);
    expect(s.error).toHaveBeenCalledWith('Stop the server before restoring a backup.');
    expect(s.confirm).not.toHaveBeenCalled();
    expect(s.restore).not.toHaveBeenCalled();
  });

  it('sends nothing when the confirmation is refused', async () => {
    const s = steps(false);
    await expect(restoreTo(stopped, entries[0], s)).resolves.toBe(false);
    expect(s.confirm.mock.calls[0][0]).toMatch(/^Restore state as of .+\? The current world is moved aside, not deleted\.$/);
    expect(s.restore).not.toHaveBeenCalled();
    expect(s.busy).not.toHaveBeenCalled();
  });

  it.each([
    [new Error('no base backup to restore from'), 'no base backup to restore from'],
    [new Error(''), 'Restore failed']
  ])('a refused restore shows %s', async (thrown, shown) => {
    const s = steps(true, async () => {
      throw thrown;
    });
    await expect(restoreTo(stopped, entries[0], s)).resolves.toBe(true);
    expect(s.error).toHaveBeenCalledWith(shown);
    expect(s.success).not.toHaveBeenCalled();
    expect(s.busy.mock.calls).toEqual([[true], [false]]);
  });
});
