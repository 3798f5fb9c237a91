import { describe, expect, it, vi } from 'vitest';
import type { ServerInstance } from '../types';
import { cardJoin, countLine, filterServers, sortServers } from './listing';
import {
  createBody,
  findFreePort,
  javaBadge,
  machineMemoryMb,
  portProblem,
  ramMeter,
  worldPicker,
  type CreateForm
} from './create';

type Overrides = Omit<Partial<ServerInstance>, 'config'> & { config?: Partial<ServerInstance['config']> };

function server(overrides: Overrides = {}) {
  const { config, ...rest } = overrides;
  return {
    id: 'id',
    status: 'offline',
    recommended_method: null,
    upnp_external_address: null,
    created_at: '2024-01-01T00:00:00Z',
    last_started_at: null,
    ...rest,
    config: { name: 'Alpha', edition: 'java', port: 25565, bedrock_port: null, ...config }
  } as ServerInstance;
}

describe('server list', () => {
  it.each([
    [0, '0 servers on this host'],
    [1, '1 server on this host'],
    [2, '2 servers on this host']
  ])('count %i reads "%s"', (count, text) => expect(countLine(count)).toBe(text));

  it('filters by trimmed, case-blind name and sorts each way', () => {
    const list = [
      server({ id: 'r', status: 'restarting', config: { name: 'Zulu' }, last_started_at: '2024-03-01T00:00:00Z' }),
      server({ id: 'e', status: 'errored', config: { name: 'alpha' } }),
      server({ id: 'o', status: 'online', config: { name: 'Mike' }, created_at: '2024-02-01T00:00:00Z' }),
      server({ id: 'f', status: 'offline', config: { name: 'Bravo Survival' } })
    ];
    expect(filterServers(list, '  SURV ').map((s) => s.id)).toEqual(['f']);
    expect(filterServers(list, '').length).toBe(4);
    expect(sortServers(list, 'name').map((s) => s.id)).toEqual(['e', 'f', 'o', 'r']);
    expect(sortServers(list, 'status').map((s) => s.id)).toEqual(['o', 'f', 'e', 'r']);
    expect(sortServers(list, 'recent').map((s) => s.id)).toEqual(['r', 'o', 'e', 'f']);
    expect(list[0].id).toBe('r');
  });

  it.each([
    {
      name: 'java on the public address',
      s: server({ status: 'online' }),
      ips: ['10.0.0.2', '198.51.100.4'],
      join: { address: '198.51.100.4:25565', port: null, invite: null, badge: null }
    },
    {
      name: 'java before the addresses arrive',
      s: server(),
      ips: [null, null],
      join: { address: 'this-host:25565', port: null, invite: null, badge: null }
    },
    {
      name: 'java with confirmed port forwarding',
      s: server({ status: 'online', recommended_method: 'direct', upnp_external_address: '203.0.113.7:25570' }),
      ips: ['10.0.0.2', null],
      join: { address: '203.0.113.7:25570', port: null, invite: null, badge: 'Direct Connect (Port Forwarding)' }
    },
    {
      name: 'forwarding is ignored while offline',
      s: server({ recommended_method: 'direct', upnp_external_address: '203.0.113.7:25570' }),
      ips: ['10.0.0.2', null],
      join: { address: '10.0.0.2:25565', port: null, invite: null, badge: null }
    },
    {
      name: 'bedrock online with a public address',
      s: server({ status: 'online', config: { edition: 'bedrock', port: 19132 } }),
      ips: ['10.0.0.2', '198.51.100.4'],
      join: { address: '198.51.100.4', port: '19132', invite: null, badge: null }
    },
    {
      name: 'bedrock online without a public address invites',
      s: server({ status: 'online', config: { edition: 'bedrock', port: 19133 } }),
      ips: ['10.0.0.2', null],
      join: { address: '10.0.0.2', port: '19133', invite: 'hollowquill://join/bedrock/10.0.0.2/19133', badge: null }
    },
    {
      name: 'bedrock forwarded address is split',
      s: server({
        status: 'online',
        recommended_method: 'direct',
        upnp_external_address: '[2001:db8::5]:19140',
        config: { edition: 'bedrock', port: 19132 }
      }),
      ips: [null, null],
      join: { address: '2001:db8::5', port: '19140', invite: null, badge: 'Direct Connect (Port Forwarding)' }
    }
  ])('join block: $name', ({ s, ips, join }) => {
    expect(cardJoin(s, ips[0], ips[1])).toEqual(join);
  });
});

describe('create dialog', () => {
  it.each([
    [
      'bedrock',
      '.zip,.mcworld',
      "A .mcworld, or a .zip of your world folder (the folder that contains level.dat and db). It's imported right after the server is created."
    ],
    ['java', '.zip', "A .zip of your world folder (e.g. zip the folder that contains level.dat). It's imported right after the server is created."],
    ['javageyser', '.zip', "A .zip of your world folder (e.g. zip the folder that contains level.dat). It's imported right after the server is created."]
  ] as const)('offers a %s server the world files it takes, with their note', (edition, accept, hint) => {
    expect(worldPicker(edition)).toEqual({ accept, hint });
  });

  it.each([
    [null, 'Enter a port number.'],
    [undefined, 'Enter a port number.'],
    [Number.NaN, 'Enter a port number.'],
    [0, 'The port must be a whole number from 1 to 65535.'],
    [65536, 'The port must be a whole number from 1 to 65535.'],
    [-1, 'The port must be a whole number from 1 to 65535.'],
    [25565.5, 'The port must be a whole number from 1 to 65535.'],
    [1, null],
    [65535, null]
  ])('checks the port %s before sending', (port, problem) => {
    expect(portProblem(port)).toBe(problem);
  });

  it('sends the members in order, trimmed, with nulls for unset options', () => {
    const form: CreateForm = {
      name: '  My World ',
      edition: 'bedrock',
      loader: 'paper',
      version: '',
      ramMb: 4096,
      port: null,
      viewDistance: 10,
      simulationDistance: 10,
      difficulty: 'normal',
      privateMode: false,
      cpuLimitEnabled: false,
      cpuLimit: 50,
      backupEnabled: true,
      discordWebhook: '   ',
      crashDiagnostics: true
    };
    expect(JSON.stringify(createBody(form))).toBe(
      '{"name":"My World","edition":"bedrock","loader":"paper","version":"","ram_mb":4096,"port":null,' +
        '"view_distance":10,"simulation_distance":10,"difficulty":"normal","private_mode":false,' +
        '"cpu_limit_percent":null,"backup_enabled":true,"discord_webhook_url":null,"crash_diagnostics_enabled":true}'
    );
    expect(createBody({ ...form, cpuLimitEnabled: true, discordWebhook: ' https://d/x ' })).toMatchObject({
      cpu_limit_percent: 50,
      discord_webhook_url: 'https://d/x'
    });
  });

  it('skips ports of registered servers and ports the host reports busy', async () => {
    const servers = [server({ config: { port: 25565, bedrock_port: 25566 } }), server({ config: { port: 25568 } })];
    const check = vi.fn(async (port: number) => ({ available: port !== 25567 }));
    await expect(findFreePort(25565, servers, check)).resolves.toBe(25569);
    expect(check.mock.calls.map(([p]) => p)).toEqual([25567, 25569]);

    const failing = vi.fn(async () => Promise.reject(new Error('offline')));
    await expect(findFreePort(25565, servers, failing)).resolves.toBe(25567);
    await expect(findFreePort(19132, [], async () => ({ available: false }))).resolves.toBe(19332);
  });

  // The Java of the host's search path (17.0.15 here) is not what the server runs on.
  const system = { available: true, version: '17.0.15' };
  it.each([
    { need: { ...system, required_java_major: 21, required_java_installed: true }, text: 'Needs Java 21 — installed', ready: true },
    {
      need: { ...system, required_java_major: 21, required_java_installed: false },
      text: 'Needs Java 21 — installed automatically on create',
      ready: false
    },
    { need: { ...system, required_java_major: null, required_java_installed: false }, text: 'Could not tell which Java 1.21.1 needs', ready: false },
    { need: null, text: 'Could not tell which Java 1.21.1 needs', ready: false }
  ])('the Java badge for 1.21.1 reads "$text"', ({ need, text, ready }) => {
    expect(javaBadge('1.21.1', need)).toEqual({ text, ready });
  });

  it.each([
    { device: undefined, ram: 4096, max: 7168, level: 'safe', note: '7 GB total' },
    { device: 0, ram: 6144, max: 7168, level: 'warn', note: 'Getting close to total system RAM' },
    { device: undefined, ram: 6656, max: 7168, level: 'danger', note: 'Leaves little headroom for the host' },
    { device: 4, ram: 1024, max: 3072, level: 'safe', note: '3 GB total' },
    { device: 0.5, ram: 2048, max: 2048, level: 'danger', note: 'Leaves little headroom for the host' }
  ])('RAM meter: $ram MB of device $device GB is $level', ({ device, ram, max, level, note }) => {
    const meter = ramMeter(ram, machineMemoryMb(device));
    expect(meter).toMatchObject({ max, level, note });
    expect(meter.percent).toBeLessThanOrEqual(100);
  });
});
