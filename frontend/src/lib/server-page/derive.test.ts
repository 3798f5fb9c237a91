import { describe, expect, it } from 'vitest';
import type { ServerInstance } from '../types';
import { usageColour, usagePulses, pingText } from '../util/format';
import {
  CommandHistory,
  bedrockAddress,
  filterLines,
  initialTab,
  inviteLink,
  joinAddress,
  ramPercent,
  tabsFor
} from './derive';

const server = (config: Partial<ServerInstance['config']>, rest: Partial<ServerInstance> = {}) =>
  ({
    upnp_external_address: null,
    ram_used_mb: 0,
    ...rest,
    config: { edition: 'java', loader: 'paper', port: 25565, ram_mb: 4096, ...config }
  }) as ServerInstance;

describe('server page values', () => {
  it.each([
    [{}, {}, null, null, 'this-host:25565'],
    [{}, {}, '192.168.1.20', null, '192.168.1.20:25565'],
    [{}, {}, '192.168.1.20', '198.51.100.4', '198.51.100.4:25565'],
    [{ edition: 'bedrock' }, {}, '192.168.1.20', null, '192.168.1.20'],
    [{ edition: 'bedrock' }, { upnp_external_address: '203.0.113.7:19132' }, null, '198.51.100.4', '203.0.113.7:19132']
  ] as const)('join address of %j %j with %s / %s is %s', (config, rest, local, pub, expected) => {
    expect(joinAddress(server(config, rest), local, pub)).toBe(expected);
  });

  it('builds the bedrock invitation from the split address or the port setting', () => {
    const bedrock = server({ edition: 'bedrock', port: 19133 });
    expect(inviteLink(bedrockAddress(bedrock, '203.0.113.7:19132'))).toBe('hollowquill://join/bedrock/203.0.113.7/19132');
    expect(inviteLink(bedrockAddress(bedrock, '198.51.100.4'))).toBe('hollowquill://join/bedrock/198.51.100.4/19133');
    expect(bedrockAddress(server({}), '1.2.3.4:25565')).toBeNull();
  });

  it('offers the content tab only for modded Java servers and reads the tab query', () => {
    expect(tabsFor(server({})).map((t) => t.key)).toEqual(['console', 'content', 'files', 'players', 'backups']);
    expect(tabsFor(server({ loader: 'vanilla' })).map((t) => t.key)).not.toContain('content');
    expect(tabsFor(server({ edition: 'bedrock' })).map((t) => t.key)).not.toContain('content');
    expect([initialTab('players'), initialTab('world'), initialTab(null)]).toEqual(['players', 'console', 'console']);
  });

  it.each([
    [-5, '#10b981', false],
    [59.9, '#10b981', false],
    [60, '#fbbf24', false],
    [85, '#ef4444', true],
    [140, '#ef4444', true]
  ])('usage %d is %s (pulsing %s)', (value, colour, pulses) => {
    expect(usageColour(value)).toBe(colour);
    expect(usagePulses(value)).toBe(pulses);
  });

  it('caps RAM at 100 % and shows ping only while online', () => {
    expect(ramPercent(server({ ram_mb: 1024 }, { ram_used_mb: 2048 }))).toBe(100);
    expect(ramPercent(server({ ram_mb: 0 }, { ram_used_mb: 0 }))).toBe(0);
    expect([pingText('online', 0.4), pingText('online', 12.34), pingText('offline', 5), pingText('online', null)]).toEqual(
      ['<1', '12.3', null, null]
    );
  });
});

describe('console panel', () => {
  it('filters lines case-blind', () => {
    const lines = [{ text: 'ERROR one' }, { text: 'an error' }, { text: 'Error!' }, { text: 'fine' }];
    expect(filterLines(lines, 'ERROR')).toHaveLength(3);
    expect(filterLines(lines, '')).toBe(lines);
  });

  it('walks the command history with Up and Down', () => {
    const history = new CommandHistory();
    expect(history.up()).toBeNull();
    history.push('say a');
    history.push('say b');
    expect([history.up(), history.up(), history.up(), history.down(), history.down(), history.down()]).toEqual([
      'say b',
      'say a',
      null,
      'say b',
      '',
      null
    ]);
  });
});
