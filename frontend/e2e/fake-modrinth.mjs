// A fake Modrinth API (v2) for the browser tests, served by the fake services
// under `/modrinth`: the API under `/modrinth/v2`, the version files under
// `/modrinth/files`, and every image (icons, gallery, avatars, images of
// project bodies) under `/modrinth/cdn`, so that nothing the dashboard shows is
// fetched from another host.
//
// Its catalogue starts with the recorded projects of fixtures/modrinth
// (Fabric API, DiscordSRV, Geyser-Fabric, and Chunky, whose recorded version
// depends on Fabric API) and versions made from the recorded version answer.
// Each version file is a small real jar, and the version answers carry its own
// SHA-1, SHA-512, size and address, as the real service's do. Tests add or
// replace projects with `addProject` and versions with `addVersion`.
//
// The answers behave as the real service's do where the host relies on it:
// search filters by query text and facets and pages with limit and offset
// (and lists a project twice where a test asks it to, as answers may);
// a project's versions come newest first, filtered by `loaders` and
// `game_versions` (JSON arrays); unknown ids answer 404 with Modrinth's error
// body; `projects?ids=` leaves unknown ids out; `version_files` maps each
// known SHA-1 to its version.

import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';

const FIXTURES = new URL('./fixtures/modrinth/', import.meta.url);

// A 1 × 1 grey PNG, served for every image.
const PIXEL = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNoAAAAggCBd81ytgAAAABJRU5ErkJggg==',
  'base64'
);

const digest = (algorithm, bytes) => createHash(algorithm).update(bytes).digest('hex');
const loadJson = async (name) => JSON.parse(await readFile(new URL(name, FIXTURES), 'utf8'));

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** A ZIP archive of the given entries ([name, text or bytes]), stored without compression. */
export function zipOf(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of entries) {
    const data = Buffer.from(content);
    const fileName = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(10, 4);
    local.writeUInt16LE(0x21, 12); // 1980-01-01
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(fileName.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(10, 6);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(fileName.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, fileName, data);
    centrals.push(central, fileName);
    offset += local.length + fileName.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

/** A small Fabric mod jar naming the mod and its version. */
export function modJar(modId, version) {
  const descriptor = JSON.stringify({ schemaVersion: 1, id: modId, version, environment: '*' });
  return zipOf([
    ['META-INF/MANIFEST.MF', 'Manifest-Version: 1.0\r\n\r\n'],
    ['fabric.mod.json', descriptor],
    [`${modId}/Mod.class`, `\xCA\xFE\xBA\xBE${modId}${version}`]
  ]);
}

/** The values of a JSON-array query parameter (`["a","b"]`), or null when absent. */
function queryArray(params, name) {
  const text = params.get(name);
  if (text === null) return null;
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) ? value.map(String) : null;
  } catch {
    return null;
  }
}

function readBody(req) {
  return new Promise((done, fail) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => done(Buffer.concat(chunks).toString('utf8')));
    req.on('error', fail);
  });
}

/**
 * The fake. `baseOf()` gives the fake services' base address (known only once
 * they listen); `answer(req, res, url)` serves every path under `/modrinth`.
 */
export async function createFakeModrinth(baseOf) {
  const projectTemplate = await loadJson('project_P7dR8mSH_fabric-api.json');
  const versionTemplate = await loadJson('version_dPliWter.assembled.json');
  const hitTemplate = (await loadJson('search.assembled.json')).hits[0];
  const recordedMembers = await loadJson('project_members.assembled.json');

  const projects = new Map(); // id → project record (addresses as recorded)
  const members = new Map(); // project id → team members
  const versions = new Map(); // project id → versions, oldest first
  const files = new Map(); // "versionId/filename" → bytes
  const requests = [];
  let failure = null; // { status, prefix }

  const cdn = (address) => `${baseOf()}/modrinth/cdn/${encodeURIComponent(address)}`;

  // Images of a Markdown or HTML body, moved to the fake's image host.
  const localImages = (body) =>
    body
      .replace(/(!\[[^\]]*\]\()\s*(https?:\/\/[^)\s]+)/g, (_, lead, address) => lead + cdn(address))
      .replace(/(<img\b[^>]*\bsrc=["'])(https?:\/\/[^"']+)/gi, (_, lead, address) => lead + cdn(address))
      .replace(
        /^(\s*\[[^\]]+\]:\s*)(https?:\/\/\S+\.(?:png|jpe?g|gif|webp|svg)(?:\?\S*)?)/gim,
        (_, lead, address) => lead + cdn(address)
      );

  function projectAnswer(project) {
    return {
      ...project,
      body: localImages(project.body ?? ''),
      icon_url: project.icon_url === null ? null : cdn(project.icon_url),
      gallery: (project.gallery ?? []).map((image) => ({ ...image, url: cdn(image.url) }))
    };
  }

  const memberAnswer = (member) => ({
    ...member,
    user: { ...member.user, avatar_url: member.user.avatar_url ? cdn(member.user.avatar_url) : null }
  });

  function versionAnswer(version) {
    return {
      ...version,
      files: version.files.map((file) => {
        const bytes = files.get(`${version.id}/${file.filename}`);
        return {
          ...file,
          hashes: { sha512: digest('sha512', bytes), sha1: digest('sha1', bytes) },
          url: `${baseOf()}/modrinth/files/${version.id}/${encodeURIComponent(file.filename)}`,
          size: bytes.length
        };
      })
    };
  }

  function searchHit(project) {
    const newest = (versions.get(project.id) ?? []).at(-1);
    return {
      ...hitTemplate,
      project_id: project.id,
      project_type: project.project_type,
      slug: project.slug,
      author: members.get(project.id)?.[0]?.user.username ?? 'unknown',
      title: project.title,
      description: project.description,
      categories: [...project.loaders, ...project.categories],
      display_categories: [...project.loaders, ...project.categories],
      versions: project.game_versions,
      downloads: project.downloads,
      follows: project.followers,
      icon_url: project.icon_url === null ? null : cdn(project.icon_url),
      date_created: project.published,
      date_modified: project.updated,
      latest_version: newest?.id ?? null,
      license: project.license.id,
      client_side: project.client_side,
      server_side: project.server_side,
      gallery: (project.gallery ?? []).map((image) => cdn(image.url))
    };
  }

  /**
   * Adds a project, or replaces the one with the same id: `fields` over the
   * recorded Fabric API project. `versions` (oldest first) and `members`
   * replace the project's versions and team when given.
   */
  function addProject(fields, { versions: list, members: team } = {}) {
    const project = {
      ...structuredClone(projectTemplate),
      gallery: [],
      ...fields
    };
    if (!fields.slug) project.slug = project.id;
    projects.set(project.id, project);
    members.set(project.id, team ?? members.get(project.id) ?? structuredClone(recordedMembers));
    if (list) {
      versions.set(project.id, []);
      for (const version of list) addVersion(project.id, version);
    } else if (!versions.has(project.id)) {
      versions.set(project.id, []);
    }
    return project;
  }

  /**
   * Adds a version to a project as its newest: `fields` over the recorded
   * version. Its files default to one jar named after the project and the
   * version number; `files: []` makes a version without files. A file may
   * give its own `bytes`; else it is a small jar of its own.
   */
  function addVersion(projectId, fields) {
    const project = projects.get(projectId);
    const number = fields.version_number ?? versionTemplate.version_number;
    const version = {
      ...structuredClone(versionTemplate),
      dependencies: [],
      name: `${project?.title ?? projectId} ${number}`,
      ...fields,
      project_id: projectId
    };
    const wanted = fields.files ?? [{ filename: `${project?.slug ?? projectId}-${number}.jar` }];
    version.files = wanted.map((file, index) => {
      const bytes = file.bytes ?? modJar((project?.slug ?? projectId).replace(/[^a-z0-9_]/gi, '_'), number);
      files.set(`${version.id}/${file.filename}`, Buffer.from(bytes));
      return { hashes: {}, url: '', filename: file.filename, primary: file.primary ?? index === 0, size: 0, file_type: null };
    });
    if (!versions.has(projectId)) versions.set(projectId, []);
    const list = versions.get(projectId).filter((other) => other.id !== version.id);
    list.push(version);
    versions.set(projectId, list);
    return version;
  }

  const allVersions = () => [...versions.values()].flat();
  const findProject = (idOrSlug) =>
    projects.get(idOrSlug) ?? [...projects.values()].find((project) => project.slug === idOrSlug);

  // The recorded catalogue.
  addProject(projectTemplate, {
    versions: [
      { id: 'Fb7Qa120', version_number: '0.92.2+1.20.1', game_versions: ['1.20.1'], loaders: ['fabric'] },
      { id: 'Fb7Qa121', version_number: '0.102.0+1.21.1', game_versions: ['1.21.1'], loaders: ['fabric'] }
    ]
  });
  addProject(await loadJson('project_discordsrv.json'), {
    versions: [
      {
        id: 'Ds9Rv128',
        version_number: '1.28.0',
        game_versions: ['1.20.4', '1.21.1'],
        loaders: ['bukkit', 'paper', 'spigot']
      }
    ]
  });
  addProject((await loadJson('projects_bulk_geyser.json'))[0], {
    versions: [{ id: 'Gy5rF204', version_number: '2.2.0', game_versions: ['1.20.4'], loaders: ['fabric'] }]
  });
  const chunky = (await loadJson('project_fALzjamp_versions_fabric_1.21.1.json'))[0];
  addProject(
    {
      id: 'fALzjamp',
      slug: 'chunky',
      title: 'Chunky',
      description: 'Pre-generates chunks, quickly and efficiently',
      body: '# Chunky\n\nPre-generates chunks, quickly and efficiently.',
      categories: ['utility'],
      loaders: ['fabric'],
      game_versions: chunky.game_versions,
      client_side: 'optional',
      server_side: 'required',
      downloads: 1_512_000,
      followers: 1_023,
      icon_url: 'https://cdn.modrinth.com/data/fALzjamp/icon.png',
      issues_url: null,
      source_url: null,
      wiki_url: null,
      discord_url: null,
      license: { id: 'GPL-3.0-only', name: 'GNU General Public License v3.0 only', url: null }
    },
    { versions: [{ ...chunky, files: [{ filename: chunky.files[0].filename }] }] }
  );

  const send = (res, status, type, body) => {
    res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body) });
    res.end(body);
  };
  const json = (res, value, status = 200) => send(res, status, 'application/json', JSON.stringify(value));
  const notFound = (res) => json(res, { error: 'not_found', description: 'the requested route does not exist' }, 404);

  // Projects each search answer that finds them lists twice over.
  const listedTwice = new Set();

  function search(params) {
    const text = (params.get('query') ?? '').toLowerCase();
    let facets = [];
    try {
      facets = JSON.parse(params.get('facets') ?? '[]');
    } catch {
      facets = [];
    }
    const matchesFacet = (hit, facet) => {
      const [key, ...rest] = String(facet).split(':');
      const value = rest.join(':');
      const field = hit[key];
      return Array.isArray(field) ? field.includes(value) : field === value;
    };
    const order = {
      downloads: (a, b) => b.downloads - a.downloads,
      follows: (a, b) => b.follows - a.follows,
      newest: (a, b) => b.date_created.localeCompare(a.date_created),
      updated: (a, b) => b.date_modified.localeCompare(a.date_modified)
    };
    const hits = [...projects.values()]
      .map(searchHit)
      .filter((hit) =>
        [hit.title, hit.description, hit.slug, hit.author].some((field) => field.toLowerCase().includes(text))
      )
      .filter((hit) => facets.every((group) => group.some((facet) => matchesFacet(hit, facet))))
      .sort(order[params.get('index')] ?? order.downloads);
    const limit = Number(params.get('limit') ?? 10);
    const offset = Number(params.get('offset') ?? 0);
    const page = hits.slice(offset, offset + limit).flatMap((hit) => (listedTwice.has(hit.project_id) ? [hit, hit] : [hit]));
    return { hits: page, offset, limit, total_hits: hits.length };
  }

  function projectVersions(project, params) {
    const loaders = queryArray(params, 'loaders');
    const gameVersions = queryArray(params, 'game_versions');
    return (versions.get(project.id) ?? [])
      .filter((version) => !loaders || version.loaders.some((loader) => loaders.includes(loader)))
      .filter((version) => !gameVersions || version.game_versions.some((game) => gameVersions.includes(game)))
      .reverse()
      .map(versionAnswer);
  }

  function versionOfFile(sha1) {
    for (const version of allVersions()) {
      for (const file of version.files) {
        if (digest('sha1', files.get(`${version.id}/${file.filename}`)) === sha1) return version;
      }
    }
    return null;
  }

  async function answer(req, res, url) {
    const path = url.pathname;
    const body = req.method === 'POST' ? await readBody(req) : '';
    requests.push({ method: req.method, path, query: url.search, params: Object.fromEntries(url.searchParams), body });

    if (path.startsWith('/modrinth/cdn/')) return send(res, 200, 'image/png', PIXEL);
    const file = /^\/modrinth\/files\/([^/]+)\/([^/]+)$/.exec(path);
    if (file) {
      const bytes = files.get(`${file[1]}/${decodeURIComponent(file[2])}`);
      return bytes ? send(res, 200, 'application/java-archive', bytes) : notFound(res);
    }
    if (!path.startsWith('/modrinth/v2/')) return notFound(res);
    const route = path.slice('/modrinth/v2'.length);
    if (failure && route.startsWith(failure.prefix)) return json(res, { error: 'unavailable' }, failure.status);
    const params = url.searchParams;

    if (req.method === 'POST' && route === '/version_files') {
      const { hashes = [] } = JSON.parse(body || '{}');
      const found = {};
      for (const hash of hashes) {
        const version = versionOfFile(hash);
        if (version) found[hash] = versionAnswer(version);
      }
      return json(res, found);
    }
    const update = /^\/version_file\/([0-9a-f]+)\/update$/.exec(route);
    if (req.method === 'POST' && update) {
      const owner = versionOfFile(update[1]);
      if (!owner) return notFound(res);
      const wanted = JSON.parse(body || '{}');
      const search = new URLSearchParams();
      if (wanted.loaders) search.set('loaders', JSON.stringify(wanted.loaders));
      if (wanted.game_versions) search.set('game_versions', JSON.stringify(wanted.game_versions));
      const newest = projectVersions(projects.get(owner.project_id) ?? { id: owner.project_id }, search)[0];
      return newest ? json(res, newest) : notFound(res);
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') return notFound(res);

    if (route === '/search') return json(res, search(params));
    if (route === '/projects') {
      const ids = queryArray(params, 'ids') ?? [];
      return json(res, ids.map(findProject).filter(Boolean).map(projectAnswer));
    }
    const projectRoute = /^\/project\/([^/]+)(\/members|\/version)?$/.exec(route);
    if (projectRoute) {
      const project = findProject(decodeURIComponent(projectRoute[1]));
      if (!project) return notFound(res);
      if (projectRoute[2] === '/members') return json(res, (members.get(project.id) ?? []).map(memberAnswer));
      if (projectRoute[2] === '/version') return json(res, projectVersions(project, params));
      return json(res, projectAnswer(project));
    }
    const versionRoute = /^\/version\/([^/]+)$/.exec(route);
    if (versionRoute) {
      const version = allVersions().find((candidate) => candidate.id === decodeURIComponent(versionRoute[1]));
      return version ? json(res, versionAnswer(version)) : notFound(res);
    }
    return notFound(res);
  }

  return {
    answer,
    /** The address the fake's files and images are served from. */
    base: () => baseOf(),
    addProject,
    addVersion,
    /** Lists the project twice in every search answer that finds it, until the function it gives is called. */
    listTwice: (id) => {
      listedTwice.add(id);
      return () => listedTwice.delete(id);
    },
    /** The bytes served for a version's file. */
    fileBytes: (versionId, filename) => files.get(`${versionId}/${filename}`),
    /** Every request so far: method, path, query text, decoded parameters and body. */
    requests: () => requests.map((entry) => ({ ...entry })),
    clearRequests: () => {
      requests.length = 0;
    },
    /** Answers every API path that starts with `prefix` (default all) with `status`; null ends it. */
    fail: (status, prefix = '/') => {
      failure = status === null ? null : { status, prefix };
    }
  };
}
