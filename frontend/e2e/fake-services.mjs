// The outside services a real Hollowquill host calls while the dashboard
// creates and starts a vanilla server, replayed on 127.0.0.1:
//
//   - Mojang's version manifest and version documents (recorded answers),
//     whose server download is the stand-in game server jar with its SHA-1;
//   - the Adoptium latest-assets answer for any Java major, whose package is
//     a small .tar.gz with the usual single top folder and a bin/java that
//     hands over to this machine's Java, with its SHA-256; the link answers
//     302 to the archive, as the real release links do;
//   - the public-address echo services (plain text, no final newline);
//   - Modrinth, under /modrinth (fake-modrinth.mjs);
//   - Fabric's meta service under /fabric: the recorded loader list (of
//     1.19.2, answered for every game version the fake holds) and installer
//     list, and as the server launcher jar of their newest entries the
//     stand-in game server jar;
//   - everything else (Paper, Forge, Geyser, Bedrock, the model hub) answers
//     404, a clean failure the host reports as such.
//
// `endpointEnvironment(base)` gives the HOLLOWQUILL_*_URL settings that point
// a host at one running instance.

import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmod, mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';
import { createFakeModrinth } from './fake-modrinth.mjs';

const FIXTURES = new URL('./fixtures/', import.meta.url);
const PUBLIC_ADDRESS = '98.207.254.136'; // the echo service's recorded answer
const ARCHITECTURE = process.arch === 'arm64' ? 'aarch64' : 'x64';

const digest = (algorithm, bytes) => createHash(algorithm).update(bytes).digest('hex');

/**
 * The version documents this fake holds, by id, and the manifest trimmed to
 * them (in the recorded order, so the newest release held comes first).
 */
async function loadVersions() {
  const folder = new URL('mojang/versions/', FIXTURES);
  const documents = new Map();
  for (const file of await readdir(folder)) {
    const text = await readFile(new URL(file, folder), 'utf8');
    documents.set(basename(file, '.json'), JSON.parse(text));
  }
  const manifest = JSON.parse(await readFile(new URL('mojang/version_manifest_v2.json', FIXTURES), 'utf8'));
  manifest.versions = manifest.versions.filter((entry) => documents.has(entry.id));
  const newest = manifest.versions.find((entry) => entry.type === 'release');
  if (newest) manifest.latest = { release: newest.id, snapshot: newest.id };
  return { manifest, documents };
}

/** Fabric's recorded loader and installer lists. */
async function loadFabric() {
  const read = async (name) => JSON.parse(await readFile(new URL(`fabric/${name}`, FIXTURES), 'utf8'));
  return { loaders: await read('v2_versions_loader_1_19_2.json'), installers: await read('v2_versions_installer.json') };
}

/**
 * Fabric's answer to a path: a list, 'jar' for the server launcher of the
 * newest loader and installer, or null when the path is not Fabric's. A game
 * version the fake does not hold gets the empty loader list, as the real
 * service answers.
 */
function fabricRoute(fabric, documents, path) {
  const prefix = '/fabric/v2/versions';
  if (!path.startsWith(`${prefix}/`)) return null;
  const parts = path.slice(prefix.length + 1).split('/').map(decodeURIComponent);
  if (parts.length === 1 && parts[0] === 'installer') return fabric.installers;
  if (parts[0] !== 'loader' || !documents.has(parts[1])) return parts.length === 2 ? [] : null;
  if (parts.length === 2) return fabric.loaders;
  const [, , loader, installer, kind, file] = parts;
  const newest = loader === fabric.loaders[0].loader.version && installer === fabric.installers[0].version;
  return parts.length === 6 && kind === 'server' && file === 'jar' && newest ? 'jar' : null;
}

/**
 * A Temurin-like JRE archive: one top folder holding bin/java, a script that
 * runs this machine's Java with the same arguments.
 */
async function buildRuntimeArchive(work, java) {
  const top = 'jdk-21.0.5+11-jre';
  const bin = join(work, 'runtime', top, 'bin');
  await mkdir(bin, { recursive: true });
  const launcher = join(bin, 'java');
  await writeFile(launcher, `#!/bin/sh\nexec '${java.replaceAll("'", "'\\''")}' "$@"\n`);
  await chmod(launcher, 0o755);
  await writeFile(join(work, 'runtime', top, 'release'), 'JAVA_VERSION="21.0.5"\n');
  const archive = join(work, 'jre.tar.gz');
  await promisify(execFile)('tar', ['-czf', archive, '-C', join(work, 'runtime'), top]);
  return readFile(archive);
}

/**
 * Starts the fake services. `standinJar` is the path of the stand-in game
 * server jar; `java` the launcher the runtime archive hands over to.
 */
export async function startFakeServices({ standinJar, java = '/usr/bin/java' } = {}) {
  if (!standinJar) throw new Error('the fake services need the stand-in server jar (HQ_STANDIN_JAR)');
  const jar = await readFile(standinJar);
  const jarSha1 = digest('sha1', jar);
  const work = await mkdtemp(join(tmpdir(), 'hq-e2e-services-'));
  const runtime = await buildRuntimeArchive(work, java);
  const runtimeSha256 = digest('sha256', runtime);
  const { manifest, documents } = await loadVersions();
  const fabric = await loadFabric();
  const requests = [];
  let base = '';
  const modrinth = await createFakeModrinth(() => base);

  const send = (res, status, type, body) => {
    res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body) });
    res.end(body);
  };
  const json = (res, value, status = 200) => send(res, status, 'application/json', JSON.stringify(value));
  const notFound = (res) => json(res, { error: 'not_found', description: 'the requested route does not exist' }, 404);

  function versionDocument(id) {
    const document = structuredClone(documents.get(id));
    document.downloads.server = { sha1: jarSha1, size: jar.length, url: `${base}/v1/objects/${jarSha1}/server.jar` };
    return document;
  }

  function adoptiumAssets(major, query) {
    const os = query.get('os');
    const architecture = query.get('architecture');
    const name = `OpenJDK${major}U-jre_${architecture}_${os}_hotspot.tar.gz`;
    const link = `${base}/adoptium/releases/jdk-${major}/${name}`;
    return [
      {
        binary: {
          architecture,
          heap_size: 'normal',
          image_type: query.get('image_type') ?? 'jre',
          jvm_impl: 'hotspot',
          os,
          package: {
            checksum: runtimeSha256,
            checksum_link: `${link}.sha256.txt`,
            link,
            metadata_link: `${link}.json`,
            name,
            size: runtime.length
          },
          project: 'jdk',
          updated_at: '2024-10-16T12:00:00Z'
        },
        release_name: `jdk-${major}.0.5+11`,
        vendor: 'eclipse'
      }
    ];
  }

  function answer(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    requests.push(`${req.method} ${path}`);
    if (path.startsWith('/modrinth/')) return modrinth.answer(req, res, url);
    if (req.method !== 'GET' && req.method !== 'HEAD') return notFound(res);

    if (path === '/mc/game/version_manifest_v2.json') {
      const rewritten = structuredClone(manifest);
      for (const entry of rewritten.versions) entry.url = entry.url.replace(/^https:\/\/[^/]+/, base);
      return json(res, rewritten);
    }
    const versionMatch = /^\/v1\/packages\/[0-9a-f]{40}\/([^/]+)\.json$/.exec(path);
    if (versionMatch && documents.has(versionMatch[1])) return json(res, versionDocument(versionMatch[1]));
    if (path === `/v1/objects/${jarSha1}/server.jar`) return send(res, 200, 'application/java-archive', jar);

    const assetsMatch = /^\/v3\/assets\/latest\/(\d+)\/hotspot$/.exec(path);
    if (assetsMatch) {
      if (url.searchParams.get('os') !== 'linux' || url.searchParams.get('architecture') !== ARCHITECTURE)
        return json(res, { errorMessage: 'No releases match the request' }, 404);
      return json(res, adoptiumAssets(assetsMatch[1], url.searchParams));
    }
    if (/^\/adoptium\/releases\/jdk-\d+\/[^/]+\.tar\.gz$/.test(path)) {
      res.writeHead(302, { location: `${base}/adoptium/objects/${runtimeSha256}`, 'content-length': 0 });
      return res.end();
    }
    if (path === `/adoptium/objects/${runtimeSha256}`) return send(res, 200, 'application/octet-stream', runtime);

    const fabricAnswer = fabricRoute(fabric, documents, path);
    if (fabricAnswer === 'jar') return send(res, 200, 'application/java-archive', jar);
    if (fabricAnswer) return json(res, fabricAnswer);

    if (['/echo-one/', '/echo-two/ip', '/echo-three/'].includes(path))
      return send(res, 200, 'text/plain', PUBLIC_ADDRESS);
    return notFound(res);
  }

  const http = createServer(answer);
  await new Promise((ready) => http.listen(0, '127.0.0.1', ready));
  base = `http://127.0.0.1:${http.address().port}`;
  return {
    base,
    /** Every request so far, as "METHOD /path". */
    requests: () => [...requests],
    /** The fake Modrinth: its catalogue and the requests it saw. */
    modrinth,
    close: async () => {
      http.closeAllConnections();
      await new Promise((done) => http.close(() => done()));
      await rm(work, { recursive: true, force: true });
    }
  };
}

/** The settings that send every outside call of a host to the fake at `base`. */
export function endpointEnvironment(base) {
  return {
    HOLLOWQUILL_MANIFEST_URL: base,
    HOLLOWQUILL_PAPER_URL: `${base}/paper`,
    HOLLOWQUILL_FABRIC_URL: `${base}/fabric`,
    HOLLOWQUILL_FORGE_FILES_URL: `${base}/forge-files`,
    HOLLOWQUILL_FORGE_MAVEN_URL: `${base}/forge-maven`,
    HOLLOWQUILL_GEYSER_URL: `${base}/geyser`,
    HOLLOWQUILL_BEDROCK_LINKS_URL: `${base}/bedrock`,
    HOLLOWQUILL_ADOPTIUM_URL: base,
    HOLLOWQUILL_MODRINTH_URL: `${base}/modrinth/v2`,
    HOLLOWQUILL_MODEL_HUB_URL: `${base}/model-hub`,
    HOLLOWQUILL_PUBLIC_IP_URLS: `${base}/echo-one,${base}/echo-two,${base}/echo-three`,
    HOLLOWQUILL_EULA_URL: `${base}/eula`
  };
}
