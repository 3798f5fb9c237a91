// Development stand-in for the Hollowquill host: serves frontend/build with
// the index.html fallback and answers the API routes and live channels the
// dashboard uses with realistic records. Never used by the product itself.
//
//   node e2e/mock-api.mjs [port]        (default 8080 on 127.0.0.1)
//   MOCK_LOCKED=1 node e2e/mock-api.mjs (refuses this browser as a host does a
//                                        device that was never paired: 401 with an
//                                        empty body, but for the config and network)

import { randomUUID } from 'node:crypto';
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { acceptUpgrade } from './websocket.mjs';

const BUILD = resolve(fileURLToPath(new URL('../build', import.meta.url)));
const OFFLINE_NOTICE = '[hollowquill] server is offline — start it to see logs';
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff'
};
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function startMockHost({ port = 0, locked = false } = {}) {
  const servers = new Map(); // id -> ServerInstance
  const running = new Map(); // id -> { consoles: Set<Peer>, timer }
  const statusPeers = new Set();
  const consolePeers = new Map(); // id -> Set<Peer>

  const list = () => [...servers.values()];
  const publish = () => {
    const text = JSON.stringify(list());
    for (const peer of statusPeers) peer.send(text);
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const clock = () => new Date().toISOString().slice(11, 19);

  function consoleLine(id, text) {
    for (const peer of consolePeers.get(id) ?? []) if (peer.online) peer.send(text);
  }

  function launch(server) {
    const proc = { timer: null };
    running.set(server.id, proc);
    const boot = [
      `[${clock()}] [ServerMain/INFO]: Environment: Environment[sessionHost=https://sessionserver.mojang.com]`,
      `[${clock()}] [Server thread/INFO]: Starting minecraft server version ${server.config.version}`,
      `[${clock()}] [Server thread/INFO]: Loading properties`,
      `[${clock()}] [Server thread/INFO]: Default game type: SURVIVAL`,
      `[${clock()}] [Server thread/INFO]: Starting Minecraft server on *:${server.config.port}`,
      `[${clock()}] [Server thread/INFO]: Preparing level "world"`,
      `[${clock()}] [Server thread/INFO]: Preparing spawn area: 0%`,
      `[${clock()}] [Server thread/INFO]: Done (3.412s)! For help, type "help"`
    ];
    let step = 0;
    proc.timer = setInterval(() => {
      if (step < boot.length) consoleLine(server.id, boot[step++]);
      else clearInterval(proc.timer);
    }, 250);
  }

  function command(id, text) {
    const line = text.trim();
    if (!running.has(id)) return;
    const say = /^say\s+(.*)$/.exec(line);
    if (say) consoleLine(id, `[${clock()}] [Server thread/INFO]: [Not Secure] [Server] ${say[1]}`);
    else if (line === 'list') consoleLine(id, `[${clock()}] [Server thread/INFO]: There are 0 of a max of 20 players online:`);
    else consoleLine(id, `[${clock()}] [Server thread/INFO]: Unknown or incomplete command, see below for error`);
  }

  function halt(id) {
    const proc = running.get(id);
    if (!proc) return;
    clearInterval(proc.timer);
    running.delete(id);
    for (const peer of consolePeers.get(id) ?? []) if (peer.online) peer.close();
  }

  function instance(config) {
    return {
      id: randomUUID(),
      config: {
        name: config.name,
        edition: config.edition,
        version: config.version,
        loader: config.loader,
        ram_mb: config.ram_mb,
        port: config.port,
        bedrock_port: config.edition === 'javageyser' ? 19132 : null,
        java_major: 21,
        view_distance: config.view_distance ?? 10,
        simulation_distance: config.simulation_distance ?? 10,
        cpu_limit_percent: config.cpu_limit_percent ?? null,
        backup_enabled: config.backup_enabled ?? true,
        backup_interval_secs: 300,
        max_backups: 10,
        discord_webhook_url: config.discord_webhook_url ?? null,
        discord_player_count_updates: false,
        crash_diagnostics_enabled: config.crash_diagnostics_enabled ?? true,
        auto_restart_on_crash: false,
        lan_broadcast_enabled: false,
        difficulty: config.difficulty ?? 'normal',
        private_mode: config.private_mode ?? false,
        lan_open: true,
        force_relay: false
      },
      status: 'offline',
      player_count: 0,
      max_players: 20,
      cpu_percent: 0.0,
      ram_used_mb: 0,
      ping_ms: null,
      upnp_external_address: null,
      recommended_method: null,
      online_players: [],
      known_players: [],
      pending_join_requests: [],
      created_at: new Date().toISOString(),
      last_started_at: null,
      restart_recommended: false,
      restart_reason: null
    };
  }

  const text = (res, status, body = '') => {
    res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8' });
    res.end(body);
  };
  const json = (res, value) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  const readBody = (req) =>
    new Promise((done) => {
      let data = '';
      req.on('data', (c) => (data += c));
      req.on('end', () => done(data));
    });

  async function api(req, res, url) {
    const path = url.pathname.slice(4);
    const method = req.method;
    if (locked && !(method === 'GET' && (path === '/config' || path === '/system/network'))) return text(res, 401);
    if (method === 'GET' && path === '/config') return json(res, null);
    if (method === 'GET' && path === '/system/network')
      return json(res, { local_ip: '192.168.1.20', mdns_hostname: 'hollowquill.local', public_ipv4: null });
    if (method === 'GET' && path === '/system/device-link')
      return json(res, { url: 'http://192.168.1.20:8080/?key=mock-access-key' });
    if (method === 'GET' && path === '/system/java') {
      const system = { available: true, version: '21.0.5' };
      const game = url.searchParams.get('game_version');
      if (game === null) return json(res, system);
      // 1.20.5 and later need Java 21; this host has only that runtime.
      const [, minor = 0, patch = 0] = game.split('.').map(Number);
      const major = minor > 20 || (minor === 20 && patch >= 5) ? 21 : 17;
      return json(res, { ...system, required_java_major: major, required_java_installed: major === 21 });
    }
    if (method === 'GET' && path === '/system/port') {
      const port = Number(url.searchParams.get('port'));
      if (!Number.isInteger(port) || port < 0 || port > 65535) return text(res, 400, 'Failed to deserialize query string');
      return json(res, { port, available: port !== 8080 });
    }
    if (method === 'GET' && path === '/versions') return json(res, ['1.21.4', '1.21.3', '1.21.1', '1.20.6', '1.20.4']);
    if (method === 'GET' && path === '/servers') return json(res, list());
    if (method === 'POST' && path === '/servers') {
      if (!String(req.headers['content-type']).includes('json')) return text(res, 415, 'Expected request with `Content-Type: application/json`');
      let config;
      try {
        config = JSON.parse(await readBody(req));
      } catch {
        return text(res, 400, 'Failed to parse the request body as JSON');
      }
      if (typeof config.port !== 'number')
        return text(res, 422, 'Failed to deserialize the JSON body into the target type: port: invalid type: null, expected u16');
      if (list().some((s) => s.config.port === config.port)) {
        publish();
        return text(res, 400, `port ${config.port} is already used by another server on this host — pick a different one`);
      }
      const created = instance(config);
      servers.set(created.id, created);
      publish();
      return json(res, created);
    }

    const match = /^\/servers\/([^/]+)(\/.*)?$/.exec(path);
    if (!match) return text(res, 404);
    const [, id, rest = ''] = match;
    if (!UUID.test(id)) return text(res, 400, 'Invalid URL: UUID parsing failed');
    const server = servers.get(id);

    if (method === 'DELETE' && rest === '') {
      if (server) {
        halt(id);
        servers.delete(id);
      }
      publish();
      return text(res, 204);
    }
    if (method === 'GET' && rest === '/icon') return text(res, 404);
    if (method === 'POST' && rest === '/world/upload') {
      const body = await readBody(req);
      if (!server) return text(res, 400, 'no such server');
      if (!body.includes('level.dat')) return text(res, 400, 'the archive holds no world: it needs level.dat at its top, in one folder, or in world/ as Download World makes it');
      return text(res, 204);
    }
    if (method === 'POST' && rest === '/start') {
      if (!server) return publish(), text(res, 400, 'no such server');
      if (running.has(id)) return publish(), text(res, 202);
      if (server.status !== 'offline' && server.status !== 'errored' && server.status !== 'restarting')
        return publish(), text(res, 400, 'server is already starting or running');
      server.status = 'starting';
      publish();
      await sleep(700);
      launch(server);
      Object.assign(server, { status: 'online', last_started_at: new Date().toISOString(), ping_ms: 0.4, cpu_percent: 23.5, ram_used_mb: 1180 });
      publish();
      return text(res, 202);
    }
    if (method === 'POST' && rest === '/stop') {
      if (!server || !running.has(id)) return publish(), text(res, 400, 'server is not running');
      server.status = 'stopping';
      publish();
      consoleLine(id, `[${clock()}] [Server thread/INFO]: Stopping server`);
      await sleep(600);
      halt(id);
      Object.assign(server, { status: 'offline', ping_ms: null, cpu_percent: 0.0, ram_used_mb: 0, player_count: 0 });
      publish();
      return text(res, 202);
    }
    if (method === 'POST' && rest === '/restart-advisor/dismiss') {
      if (server) Object.assign(server, { restart_recommended: false, restart_reason: null });
      return text(res, 204);
    }
    return text(res, 404);
  }

  function files(req, res, url) {
    let path = normalize(decodeURIComponent(url.pathname));
    let file = join(BUILD, path);
    if (!file.startsWith(BUILD + sep) && file !== BUILD) return text(res, 404);
    if (!existsSync(file) || statSync(file).isDirectory()) file = join(BUILD, 'index.html');
    if (!existsSync(file)) return text(res, 200, 'Hollowquill API is running; the dashboard has not been built.');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  }

  const http = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname.startsWith('/api/')) api(req, res, url).catch(() => text(res, 500, 'mock failure'));
    else files(req, res, url);
  });

  http.on('upgrade', (req, socket) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (locked) return socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    const consoleMatch = /^\/ws\/console\/([^/]+)$/.exec(url.pathname);
    if (url.pathname !== '/ws/status' && url.pathname !== '/ws/events' && !consoleMatch)
      return socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    const peer = acceptUpgrade(req, socket);
    if (!peer) return;
    if (url.pathname === '/ws/status') {
      statusPeers.add(peer);
      peer.onclose = () => statusPeers.delete(peer);
      peer.send(JSON.stringify(list()));
    } else if (url.pathname === '/ws/events') {
      // Nothing happens here until a backup completes or a server crashes.
    } else {
      const id = consoleMatch[1];
      const peers = consolePeers.get(id) ?? new Set();
      consolePeers.set(id, peers);
      peers.add(peer);
      peer.online = running.has(id);
      let poll = null;
      if (!peer.online) {
        peer.send(OFFLINE_NOTICE);
        poll = setInterval(() => {
          if (running.has(id)) {
            peer.online = true;
            clearInterval(poll);
          }
        }, 2000);
      }
      peer.onmessage = (message) => peer.online && command(id, message);
      peer.onclose = () => {
        clearInterval(poll);
        peers.delete(peer);
      };
    }
  });

  // The host's status poller: a fresh sample every 3 s.
  const poller = setInterval(() => {
    for (const s of servers.values()) {
      if (s.status !== 'online') continue;
      s.cpu_percent = Math.round((15 + Math.random() * 20) * 10) / 10;
      s.ram_used_mb = 1100 + Math.round(Math.random() * 200);
    }
    publish();
  }, 3000);

  return new Promise((ready) => {
    http.listen(port, '127.0.0.1', () => {
      ready({
        url: `http://127.0.0.1:${http.address().port}`,
        close: () =>
          new Promise((done) => {
            clearInterval(poller);
            for (const id of running.keys()) halt(id);
            for (const peer of statusPeers) peer.close();
            http.closeAllConnections();
            http.close(() => done());
          })
      });
    });
  });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const port = Number(process.argv[2] ?? 8080);
  const host = await startMockHost({ port, locked: process.env.MOCK_LOCKED === '1' });
  console.log(`mock Hollowquill host on ${host.url}`);
}
