// Names others chose, in a real browser against the real host: files and a
// folder a plugin wrote into the server folder with characters that hide or
// turn text around, an upload whose name passes for server.properties, and a
// Modrinth project whose title turns around (its Explore card, its page, its
// versions, a dependency on it, and its row, confirmation, update toast and
// version dialog in the content tab). None of them reaches the screen with
// such a character as it is; names in other scripts look as they are; and
// every row still opens, downloads and deletes its own file by its real name.
// Files and a Modrinth project that imitate real ones, each beside the one it
// imitates, read differently from it wherever they are shown. Names that
// read like others beside them (by Unicode's confusable skeletons) are told
// apart or marked; names of every script still read as they are written;
// titles of 32,000 characters leave the page responsive. Names that differ
// only by their spaces or far along a long name read differently in their
// rows, cards and dialogs, and every dialog keeps its buttons in the window.

import assert from 'node:assert/strict';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { prototypesOf, skeletonOf } from '../src/lib/util/skeleton.js';
import { createStandinServer, hostApi, hostLog, launchBrowser, screenshot, screenshotAtEachSize, startHost, usingRealHost, VIEWPORTS, withPage } from './harness.mjs';

const STEP = 60_000;
const realOnly = { timeout: 4 * STEP, skip: usingRealHost ? false : 'needs the real host with the fakes' };

// Written by a plugin, so never through the host's name rule.
const FOLDER = 'mods\u202Eraj.exe';
const INSIDE = 'notes\u200E.txt';
const DEEPER = 'world\u200F';
const ROOT_FILE = 'eula\u2060.txt';
// Names in other scripts that need their joiners and marks.
const LEGITIMATE = ['דוח\u200F.txt', 'می\u200Cخواهم.txt', 'क्\u200Dष.txt', '👨\u200D👩\u200D👧.png'];
// Allowed by the host's name rule, and shown as server.properties were it not escaped.
const UPLOAD = 'server\u200D.properties';
const HOMEMADE_JAR = 'homemade\u200D.jar';

const TITLE = 'Safe\u202Ertlexe.jar';
const SHOWN_TITLE = 'Safe\\u202Ertlexe.jar';
const SOURCES = 'safe\u202Eraj.exe-sources.jar';

// Beside server.properties and конфиг.yml, names that read as one of them
// where the characters that draw nothing are not written out.
const LOOKALIKES = [
  ['server\u034F.properties', 'server\\u034F.properties'],
  ['server\u17B4.properties', 'server\\u17B4.properties'],
  ['server\u180E.properties', 'server\\u180E.properties'],
  ['server\uFE0F.properties', 'server\\uFE0F.properties'],
  ['server\u{E0041}.properties', 'server\\u{E0041}.properties'],
  ['server\u115F.properties', 'server\\u115F.properties'],
  ['server\u3164.properties', 'server\\u3164.properties'],
  ['server\u2028.properties', 'server\\u2028.properties'],
  ['кон\u200Dфиг.yml', 'кон\\u200Dфиг.yml'],
  ['кон\u200Cфиг.yml', 'кон\\u200Cфиг.yml']
];
// Names in other scripts and emoji whose joiners, selectors, tags and marks do their work.
const GENUINE = [
  'конфиг.yml',
  'می\u200Cخواهم.txt',
  'क्\u200Dष.txt',
  'ශ්\u200Dරී.txt',
  '👨\u200D👩\u200D👧.png',
  '👩🏽\u200D💻.png',
  '🏳\uFE0F\u200D🌈.png',
  '1\uFE0F\u20E3.txt',
  '❤\uFE0F.txt',
  '\u{1F3F4}\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}.png',
  'ᠮᠣᠩᠭ\u180Bᠣᠯ.txt',
  'דוח\u200F.txt',
  '\u0600١٢٣.txt',
  '設定ファイル.yml'
];
// A project whose title and author read as Fabric API's and its author's.
const IMITATION = 'Fabric API\u{E0020}\u{E0041}';
const SHOWN_IMITATION = 'Fabric API\\u{E0020}\\u{E0041}';
const IMITATING_AUTHOR = 'my_user\u{E0041}';

// Names that read like one another beside each other: a direction mark
// beside an accented Latin letter, joiners where the letters join anyway, a
// direction mark after Hebrew, Cyrillic letters that look Latin.
const ALIKE_FILES = [
  'é2 1.txt',
  'é\u200F1 2.txt',
  'café.txt',
  'café\u200F.txt',
  'مرحبا.txt',
  'مرحب\u200Dا.txt',
  'مر\u200Cحبا.txt',
  'שלום.txt',
  'שלום\u200F.txt',
  'ѕеrvеr.properties'
];
const ALIKE_JARS = ['worldedité7.2 7.3.jar', 'worldedité\u200F7.3 7.2.jar'];
// Names that need every character they hold, shown exactly as they are.
const AS_WRITTEN = [
  'می\u200Cخواهم.txt',
  'क्\u200Dष.txt',
  '👨\u200D👩\u200D👧\u200D👦.png',
  '\u{1F3F4}\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}.png',
  '#\uFE0F\u20E3.txt'
];
// Beside the server's own files, names that differ from them or from each
// other only by their spaces; and two names of 154 characters that differ at
// their end, as a jar a plugin dropped beside the one it imitates.
const SPACED = [
  ['server.properties ', 'server.properties'],
  [' eula.txt', 'eula.txt'],
  ['my  world.zip', 'my world.zip']
];
const longName = (ending) => `long-${'a'.repeat(140)}-${ending}.jar`;
const LONG_GOOD = longName('GOOD');
const LONG_EVIL = longName('EVIL');
const MARHABA = 'مرحبا';
const MARHABA_ZWNJ = 'مر\u200Cحبا';
const LOOKALIKE = 'looks like another name here';

const PROTOTYPES = prototypesOf(JSON.parse(await readFile(new URL('../src/lib/util/confusables.json', import.meta.url), 'utf8')));

/**
 * Fails when two of the shown names ({ text, marked }) read alike by their
 * confusable skeletons while one of them is not marked.
 */
function apart(shown, what) {
  shown.forEach((one, index) => {
    for (const other of shown.slice(index + 1)) {
      if (skeletonOf(one.text, PROTOTYPES) !== skeletonOf(other.text, PROTOTYPES)) continue;
      assert.ok(one.marked && other.marked, `${what} ${JSON.stringify(one)} reads as ${JSON.stringify(other)}`);
    }
  });
}

/** The names inside the elements: the text of each one's name and whether it carries the mark. */
const shownNamesIn = (locator) =>
  locator.evaluateAll((elements) =>
    elements.map((element) => ({
      text: element.querySelector('bdi')?.textContent ?? '',
      marked: element.querySelector('.lookalike')?.textContent === 'looks like another name here'
    }))
  );

/** A confirmation's sentence as a shown name: its text without the mark, and whether it has it. */
const asShown = (message) => ({ text: message.replace(` (${LOOKALIKE})`, ''), marked: message.includes(` (${LOOKALIKE})`) });

/** A text as it reads where nothing draws the characters that may draw nothing. */
const reading = (text) => text.replace(/[\p{Default_Ignorable_Code_Point}\p{Cf}\u2028\u2029]/gu, '');

/** Fails when two of the texts read the same. */
function readDifferently(texts, what) {
  const seen = new Map();
  for (const text of texts) {
    const other = seen.get(reading(text));
    assert.ok(other === undefined, `${what} ${JSON.stringify(text)} reads as ${JSON.stringify(other)}`);
    seen.set(reading(text), text);
  }
}

/** Waits until two of the elements `selector` finds begin with "Fabric API". */
const twoFabricApis = (page, selector) =>
  page.waitForFunction(
    (found) => [...document.querySelectorAll(found)].filter((element) => element.textContent.startsWith('Fabric API')).length === 2,
    selector
  );

let host;
let browser;
let server;
let folder;
let lookalikes;
let alike;
let spaced;

const api = hostApi(() => host.url);

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  if (!usingRealHost) return;
  server = await createStandinServer(api, 'Odd Names', { loader: 'fabric' });
  folder = join(host.serversDir, server.id);
  await mkdir(join(folder, FOLDER), { recursive: true });
  await writeFile(join(folder, FOLDER, INSIDE), 'notes from a plugin');
  await mkdir(join(folder, FOLDER, DEEPER));
  await writeFile(join(folder, ROOT_FILE), 'eula=false');
  for (const name of LEGITIMATE) await writeFile(join(folder, name), name);
  await mkdir(join(folder, 'mods'), { recursive: true });
  await writeFile(join(folder, 'mods', HOMEMADE_JAR), 'a jar nobody published');

  host.modrinth.addProject(
    {
      id: 'SafeRlo1',
      slug: 'safe-rlo',
      title: TITLE,
      description: 'A title that turns itself around',
      body: '# Safe',
      loaders: ['fabric'],
      game_versions: ['1.21.1'],
      downloads: 5
    },
    {
      versions: [
        {
          id: 'SafeV100',
          version_number: '1.0.0',
          game_versions: ['1.21.1'],
          loaders: ['fabric'],
          files: [{ filename: 'safe-1.0.0.jar' }, { filename: SOURCES, primary: false }]
        }
      ]
    }
  );
  host.modrinth.addProject(
    { id: 'NeedSafe', slug: 'needs-safe', title: 'Needs Safe', description: 'Depends on the other one', body: '# Needs', downloads: 4 },
    {
      versions: [
        {
          id: 'NeedV100',
          version_number: '1.0.0',
          game_versions: ['1.21.1'],
          loaders: ['fabric'],
          dependencies: [{ project_id: 'SafeRlo1', version_id: null, file_name: null, dependency_type: 'required' }]
        }
      ]
    }
  );

  lookalikes = await createStandinServer(api, 'Lookalikes', { loader: 'fabric' });
  for (const [name] of LOOKALIKES) await writeFile(join(host.serversDir, lookalikes.id, name), name);
  for (const name of GENUINE) await writeFile(join(host.serversDir, lookalikes.id, name), name);
  const [member] = JSON.parse(await readFile(new URL('fixtures/modrinth/project_members.assembled.json', import.meta.url)));
  host.modrinth.addProject(
    { id: 'FabrcTag', slug: 'fabric-api-tagged', title: IMITATION },
    {
      versions: [{ id: 'FabrcT10', version_number: '1.0.0', game_versions: ['1.21.1'], loaders: ['fabric'] }],
      members: [{ ...member, user: { ...member.user, username: IMITATING_AUTHOR } }]
    }
  );

  alike = await createStandinServer(api, 'Alike', { loader: 'fabric' });
  const alikeFolder = join(host.serversDir, alike.id);
  for (const name of [...ALIKE_FILES, ...AS_WRITTEN]) await writeFile(join(alikeFolder, name), name);
  await mkdir(join(alikeFolder, 'mods'), { recursive: true });
  for (const name of ALIKE_JARS) await writeFile(join(alikeFolder, 'mods', name), `a jar nobody published: ${name}`);
  for (const [id, title, slug, version] of [
    ['MrhbPlan', MARHABA, 'marhaba', 'MrhbV100'],
    ['MrhbZwnj', MARHABA_ZWNJ, 'marhaba-zwnj', 'MrhzV100']
  ]) {
    host.modrinth.addProject(
      { id, slug, title, description: 'marhaba', downloads: 3 },
      { versions: [{ id: version, version_number: '1.0.0', game_versions: ['1.21.1'], loaders: ['fabric'] }] }
    );
  }
  spaced = await createStandinServer(api, 'Spaced', { loader: 'fabric' });
  const spacedFolder = join(host.serversDir, spaced.id);
  await writeFile(join(spacedFolder, 'my world.zip'), 'a world');
  // Each beside a file of the same size, so that nothing but the name tells the rows apart.
  for (const [name, beside] of SPACED) await writeFile(join(spacedFolder, name), await readFile(join(spacedFolder, beside)));
  for (const name of [LONG_GOOD, LONG_EVIL]) await writeFile(join(spacedFolder, name), 'a jar of the same size');
  for (const [id, title, description] of [
    ['ZzodSpcd', 'Zzodium ', 'zzodium spaced'],
    ['ZzodPlan', 'Zzodium', 'zzodium spaced'],
    ['LongGood', longName('GOOD'), 'a long title spaced'],
    ['LongEvil', longName('EVIL'), 'a long title spaced']
  ]) {
    host.modrinth.addProject({ id, slug: id.toLowerCase(), title, description, downloads: 6 });
  }

  host.modrinth.addProject(
    { id: 'Creators', slug: 'creators', title: 'Creators', description: 'made by two', downloads: 2, license: { id: 'LicenseRef-Own', name: 'Own\u202Eesnecil', url: null } },
    {
      members: [
        { ...member, role: 'Owner', user: { ...member.user, id: 'AliceAli', username: 'alice\u202Eecila' } },
        { ...member, role: 'Helper\u200B', user: { ...member.user, id: 'Modmuss5', username: 'modmuss50\u200B' } }
      ]
    }
  );
});

after(async () => {
  await browser?.close();
  await host?.close();
});

const onPage = (name, body) => withPage(browser, name, body, { viewport: VIEWPORTS[0], timeout: STEP, report: () => hostLog(host) });

/**
 * Every text and every accessible name or tooltip on the page that holds a
 * character which hides or turns text around: always U+202A–U+202E,
 * U+2066–U+2069, U+200B, U+2060–U+2064 and U+FEFF; U+200E, U+200F and U+061C
 * between ASCII characters; U+200C and U+200D where they join nothing. The
 * left-to-right isolates the dashboard puts around a name in a sentence or a
 * label (U+2066 … U+2069, holding none of them) are its own.
 */
function hidingTexts(page) {
  return page.evaluate(() => {
    const always = /[\u202A-\u202E\u2066-\u2069\u200B\u2060-\u2064\uFEFF]/u;
    const mark = /(?:^|[\x00-\x7F])[\u200E\u200F\u061C]+(?:[\x00-\x7F]|$)/u;
    const joiner = /(?:^|[\x00-\x7F\u200C\u200D])[\u200C\u200D]|[\u200C\u200D](?:[\x00-\x7F]|$)/u;
    const readable = (text) => text.replace(/[^\x20-\x7E]/gu, (c) => `<U+${c.codePointAt(0).toString(16).toUpperCase()}>`);
    const found = [];
    const check = (shown, where) => {
      const text = shown.replace(/\u2066([^\u2066-\u2069]*)\u2069/gu, '$1');
      if (always.test(text) || mark.test(text) || joiner.test(text)) found.push(`${where}: ${readable(text)}`);
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) check(node.data, `text in ${node.parentElement?.tagName}`);
    for (const element of document.body.querySelectorAll('*')) {
      for (const attribute of ['aria-label', 'title', 'alt', 'placeholder']) {
        const value = element.getAttribute(attribute);
        if (value) check(value, `${attribute} of ${element.tagName}`);
      }
    }
    return found;
  });
}

const noHidingTexts = async (page) => assert.deepEqual(await hidingTexts(page), []);

/** The path named by each request the page sends to one of the server's file routes (its `id` or `dir_id`, read as text). */
function recordFileRequests(page) {
  const sent = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    const route = url.pathname.replace(`/api/servers/${server.id}/files`, '');
    if (route === url.pathname) return;
    sent.push({ method: request.method(), route, path: url.searchParams.get('id') ?? url.searchParams.get('dir_id') });
  });
  return sent;
}

test('files with hiding names are listed, opened, downloaded, uploaded and deleted by their real names', realOnly, () =>
  onPage('names-files', async (page) => {
    const sent = recordFileRequests(page);
    await page.goto(`${host.url}/servers/${server.id}?tab=files`);
    const tab = page.getByRole('region', { name: 'Files' });
    const row = (shown) => tab.getByRole('row').filter({ has: page.locator('.label-text', { hasText: shown }) });
    const labels = () => tab.locator('.label-text').allTextContents();
    const crumbs = () => tab.getByRole('navigation', { name: 'Folder' }).getByRole('button').allTextContents();

    await row('mods\\u202Eraj.exe').waitFor();
    const listed = await labels();
    for (const name of ['mods\\u202Eraj.exe', 'eula\\u2060.txt', ...LEGITIMATE]) assert.ok(listed.includes(name), `${name} is listed as it reads`);
    await noHidingTexts(page);

    // Each file row downloads its own file by its real name.
    await page.evaluate(() => {
      window.open = (url) => {
        window.opened = String(url);
        return null;
      };
    });
    const downloads = async (shown, path, content) => {
      await page.evaluate(() => delete window.opened);
      await row(shown).click();
      const opened = new URL(await (await page.waitForFunction(() => window.opened)).jsonValue());
      assert.equal(opened.searchParams.get('id'), path);
      const download = await fetch(opened);
      assert.equal(download.status, 200);
      assert.equal(await download.text(), content);
    };
    await downloads('eula\\u2060.txt', ROOT_FILE, 'eula=false');
    for (const name of LEGITIMATE) await downloads(name, name, name);

    // The folder opens by its real name, and the breadcrumb names it as its row does.
    await row('mods\\u202Eraj.exe').click();
    await row('notes\\u200E.txt').waitFor();
    assert.deepEqual(sent.at(-1), { method: 'GET', route: '', path: FOLDER });
    assert.deepEqual(await crumbs(), ['Server root', 'mods\\u202Eraj.exe']);
    await noHidingTexts(page);

    // One folder further down, the breadcrumb leads back by the real name.
    await row('world\\u200F').click();
    await tab.getByText('This folder is empty.').waitFor();
    assert.deepEqual(sent.at(-1), { method: 'GET', route: '', path: `${FOLDER}/${DEEPER}` });
    assert.deepEqual(await crumbs(), ['Server root', 'mods\\u202Eraj.exe', 'world\\u200F']);
    await noHidingTexts(page);
    await tab.getByRole('navigation', { name: 'Folder' }).getByRole('button', { name: 'mods\\u202Eraj.exe' }).click();
    await row('notes\\u200E.txt').waitFor();
    assert.deepEqual(sent.at(-1), { method: 'GET', route: '', path: FOLDER });

    // Its file downloads by its real name.
    await downloads('notes\\u200E.txt', `${FOLDER}/${INSIDE}`, 'notes from a plugin');

    // And is deleted by it.
    const dialog = page.getByRole('alertdialog');
    await row('notes\\u200E.txt').getByRole('button', { name: 'Delete' }).click();
    await dialog.getByText('Delete "\u2066notes\\u200E.txt\u2069"? This can\'t be undone.').waitFor();
    await noHidingTexts(page);
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await row('notes\\u200E.txt').waitFor({ state: 'detached' });
    assert.deepEqual(sent.findLast((request) => request.method === 'DELETE'), { method: 'DELETE', route: '', path: `${FOLDER}/${INSIDE}` });

    // So is the folder inside it.
    await row('world\\u200F').getByRole('button', { name: 'Delete' }).click();
    await dialog.getByText('Delete "\u2066world\\u200F\u2069" and everything inside it? This can\'t be undone.').waitFor();
    await noHidingTexts(page);
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await tab.getByText('This folder is empty.').waitFor();
    assert.deepEqual(sent.findLast((request) => request.method === 'DELETE'), { method: 'DELETE', route: '', path: `${FOLDER}/${DEEPER}` });
    assert.deepEqual(await readdir(join(folder, FOLDER)), []);

    // An upload that would pass for server.properties, held on its way so that its card shows.
    await tab.getByRole('navigation', { name: 'Folder' }).getByRole('button', { name: 'Server root' }).click();
    await row('server.properties').waitFor();
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/files/upload**', async (route) => {
      await held;
      await route.continue();
    });
    const chooser = page.waitForEvent('filechooser');
    await tab.getByRole('button', { name: 'Upload' }).click();
    await (await chooser).setFiles({ name: UPLOAD, mimeType: 'text/plain', buffer: Buffer.from('motd=not the real one\n') });
    const card = tab.getByRole('listitem', { name: 'server\\u200D.properties' });
    await card.getByText('server\\u200D.properties').waitFor();
    await noHidingTexts(page);
    release();
    await card.waitFor({ state: 'detached' });
    await row('server\\u200D.properties').waitFor();
    assert.deepEqual(sent.find((request) => request.route === '/upload'), { method: 'POST', route: '/upload', path: '' });
    assert.ok((await readdir(folder)).includes(UPLOAD));
    await noHidingTexts(page);

    await row('server\\u200D.properties').getByRole('button', { name: 'Delete' }).click();
    await dialog.getByText('Delete "\u2066server\\u200D.properties\u2069"? This can\'t be undone.').waitFor();
    await noHidingTexts(page);
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await row('server\\u200D.properties').waitFor({ state: 'detached' });
    assert.deepEqual(sent.findLast((request) => request.method === 'DELETE'), { method: 'DELETE', route: '', path: UPLOAD });
    const left = await readdir(folder);
    assert.ok(!left.includes(UPLOAD) && left.includes('server.properties'), 'only the upload was deleted');
    assert.deepEqual(browser.errors, []);
  })
);

test('a Modrinth title that turns around reads as it is written on Explore and in the project', realOnly, () =>
  onPage('names-explore', async (page) => {
    await page.goto(`${host.url}/explore`);
    await page.getByRole('searchbox', { name: 'Search Modrinth' }).fill('safe');
    const card = page.locator('button.hit', { hasText: SHOWN_TITLE });
    assert.equal(await card.locator('strong').textContent(), SHOWN_TITLE);
    await noHidingTexts(page);

    await card.click();
    const heading = page.getByRole('heading', { level: 2 });
    await heading.waitFor();
    assert.equal(await heading.textContent(), SHOWN_TITLE);
    await page.getByRole('tab', { name: 'Versions' }).click();
    await page.getByRole('button', { name: /1\.0\.0/ }).click();
    await page.locator('.file', { hasText: 'safe\\u202Eraj.exe-sources.jar' }).waitFor();
    await noHidingTexts(page);

    // A project that depends on it names it the same way.
    await page.getByRole('button', { name: 'Back to browse' }).click();
    await page.locator('button.hit', { hasText: 'Needs Safe' }).click();
    await page.getByRole('tab', { name: 'Versions' }).click();
    await page.getByRole('button', { name: /Needs Safe 1\.0\.0/ }).click();
    const dependency = page.getByRole('link', { name: SHOWN_TITLE });
    await dependency.waitFor();
    assert.equal(await dependency.getAttribute('href'), 'https://modrinth.com/project/SafeRlo1');
    await noHidingTexts(page);
    assert.deepEqual(browser.errors, []);
  })
);

test('an installed project whose title turns around keeps it written out in its row, dialogs and toast', realOnly, () =>
  onPage('names-content', async (page) => {
    await api('POST', `/servers/${server.id}/modrinth/install`, { project_type: 'mod', version_id: 'SafeV100' });
    const sent = recordFileRequests(page);
    await page.goto(`${host.url}/servers/${server.id}?tab=content`);
    const rows = page.getByRole('list', { name: 'Installed content' });
    const row = (shown) => rows.getByRole('listitem').filter({ hasText: shown });
    await row(SHOWN_TITLE).waitFor();

    // Its search card, then its row.
    await page.getByRole('button', { name: 'Browse content' }).click();
    await page.getByRole('searchbox', { name: 'Search' }).fill('safe');
    await page.getByRole('list', { name: 'Results' }).getByRole('button', { name: SHOWN_TITLE }).waitFor();
    await noHidingTexts(page);
    await page.getByRole('button', { name: 'Back to installed content' }).click();
    await row('homemade\\u200D.jar').waitFor();
    await noHidingTexts(page);

    const dialog = page.getByRole('alertdialog');
    await row(SHOWN_TITLE).getByRole('button', { name: 'Remove' }).click();
    await dialog.getByText(`Remove "\u2066${SHOWN_TITLE}\u2069"?`).waitFor();
    await noHidingTexts(page);
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    await row(SHOWN_TITLE).getByRole('button', { name: 'Switch version' }).click();
    const versions = page.getByRole('dialog');
    await versions.getByRole('heading', { name: `Switch version — ${SHOWN_TITLE}` }).waitFor();
    await versions.getByText(`${SHOWN_TITLE} 1.0.0`).waitFor();
    await noHidingTexts(page);
    await versions.getByRole('button', { name: 'Close' }).click();

    host.modrinth.addVersion('SafeRlo1', {
      id: 'SafeV101',
      version_number: '1.0.1',
      game_versions: ['1.21.1'],
      loaders: ['fabric'],
      files: [{ filename: 'safe-1.0.1.jar' }]
    });
    await page.reload();
    await row(SHOWN_TITLE).getByRole('button', { name: 'Update available — click to update' }).click();
    await page.getByRole('status').getByText(`Updated \u2066${SHOWN_TITLE}\u2069.`).waitFor();
    await noHidingTexts(page);

    await row(SHOWN_TITLE).getByRole('button', { name: 'Remove' }).click();
    await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
    await row(SHOWN_TITLE).waitFor({ state: 'detached' });
    assert.deepEqual(sent.findLast((request) => request.method === 'DELETE'), { method: 'DELETE', route: '', path: 'mods/safe-1.0.1.jar' });
    assert.deepEqual((await readdir(join(folder, 'mods'))).sort(), [HOMEMADE_JAR]);
    assert.deepEqual(browser.errors, []);
  })
);

test('files that imitate server.properties and конфиг.yml read differently from them, in their rows and confirmations', realOnly, () =>
  onPage('names-lookalike-files', async (page) => {
    await page.goto(`${host.url}/servers/${lookalikes.id}?tab=files`);
    const tab = page.getByRole('region', { name: 'Files' });
    const label = (shown) => page.locator('.label-text').getByText(shown, { exact: true });
    await label('server.properties').waitFor();

    const labels = await tab.locator('.label-text').allTextContents();
    readDifferently(labels, 'the row');
    for (const [, shown] of LOOKALIKES) assert.ok(labels.includes(shown), `${shown} is listed as it reads`);
    for (const name of GENUINE) assert.ok(labels.includes(name), `${JSON.stringify(name)} is listed as it is`);

    const dialog = page.getByRole('alertdialog');
    const confirmations = [];
    for (const shown of ['server.properties', 'конфиг.yml', ...LOOKALIKES.map(([, shown]) => shown)]) {
      await tab.getByRole('row').filter({ has: label(shown) }).getByRole('button', { name: 'Delete' }).click();
      const message = await dialog.locator('p').textContent();
      assert.equal(message, `Delete "\u2066${shown}\u2069"? This can't be undone.`);
      confirmations.push(message);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
    }
    readDifferently(confirmations, 'the confirmation');
    assert.deepEqual(browser.errors, []);
  })
);

test('a project that imitates Fabric API reads differently from it on Explore and in its page', realOnly, () =>
  onPage('names-lookalike-explore', async (page) => {
    await page.goto(`${host.url}/explore`);
    await page.getByRole('searchbox', { name: 'Search Modrinth' }).fill('fabric api');
    const card = (shown) => page.locator('button.hit').filter({ has: page.locator('strong').getByText(shown, { exact: true }) });
    await twoFabricApis(page, 'button.hit strong');
    readDifferently(await page.locator('button.hit .title').allTextContents(), 'the card');
    assert.equal(await card(SHOWN_IMITATION).locator('.title .muted').textContent(), 'by my_user\\u{E0041}');
    assert.equal(await card('Fabric API').locator('.title .muted').textContent(), 'by my_user');

    const headings = [];
    for (const shown of ['Fabric API', SHOWN_IMITATION]) {
      await card(shown).click();
      const heading = page.locator('.about').getByRole('heading', { level: 2 });
      await heading.waitFor();
      headings.push(await heading.textContent());
      await page.getByRole('button', { name: 'Back to browse' }).click();
      await card(shown).waitFor();
    }
    assert.deepEqual(headings, ['Fabric API', SHOWN_IMITATION]);
    readDifferently(headings, 'the heading');
    assert.deepEqual(browser.errors, []);
  })
);

test('a project that imitates Fabric API reads differently from it in the content tab, found and installed', realOnly, () =>
  onPage('names-lookalike-content', async (page) => {
    await api('POST', `/servers/${lookalikes.id}/modrinth/install`, { project_type: 'mod', version_id: 'Fb7Qa121' });
    await page.goto(`${host.url}/servers/${lookalikes.id}?tab=content`);
    const rows = page.getByRole('list', { name: 'Installed content' });
    const title = (shown) => page.locator('.title').getByText(shown, { exact: true });
    const row = (shown) => rows.getByRole('listitem').filter({ has: title(shown) });
    await row('Fabric API').waitFor();

    await page.getByRole('button', { name: 'Browse content' }).click();
    await page.getByRole('searchbox', { name: 'Search' }).fill('fabric api');
    const results = page.getByRole('list', { name: 'Results' });
    const hit = (shown) => results.getByRole('listitem').filter({ has: title(shown) });
    await twoFabricApis(page, '[aria-label="Results"] .title');
    const cards = await results.getByRole('listitem').evaluateAll((items) =>
      items.map((item) => `${item.querySelector('.title')?.textContent} ${item.querySelector('.meta')?.textContent}`)
    );
    readDifferently(cards, 'the card');
    await hit('Fabric API').getByText('Installed', { exact: true }).waitFor();
    assert.equal(await hit(SHOWN_IMITATION).locator('.meta').textContent(), 'by my_user\\u{E0041}');
    assert.equal(await hit('Fabric API').locator('.meta').textContent(), 'by my_user');

    await hit(SHOWN_IMITATION).getByRole('button', { name: 'Install', exact: true }).click();
    await hit(SHOWN_IMITATION).getByText('Installed', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Back to installed content' }).click();
    await row(SHOWN_IMITATION).waitFor();
    await row('Fabric API').waitFor();
    readDifferently(await rows.locator('.title').allTextContents(), 'the row');

    const dialog = page.getByRole('alertdialog');
    const confirmations = [];
    for (const shown of ['Fabric API', SHOWN_IMITATION]) {
      await row(shown).getByRole('button', { name: 'Remove' }).click();
      confirmations.push(await dialog.locator('p').textContent());
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
    }
    assert.deepEqual(confirmations, ['Remove "\u2066Fabric API\u2069"?', `Remove "\u2066${SHOWN_IMITATION}\u2069"?`]);
    readDifferently(confirmations, 'the confirmation');
    assert.deepEqual(browser.errors, []);
  })
);

test('files that read alike are told apart or marked in their rows and confirmations, and names of every script read as they are', realOnly, () =>
  onPage('names-alike-files', async (page) => {
    await page.goto(`${host.url}/servers/${alike.id}?tab=files`);
    const tab = page.getByRole('region', { name: 'Files' });
    const row = (text) => tab.getByRole('row').filter({ has: page.getByText(text, { exact: true }) });
    await row('server.properties').waitFor();

    const rows = await shownNamesIn(tab.locator('.label-text'));
    apart(rows, 'the row');
    const shown = (text) => rows.find((one) => one.text === text);
    for (const name of AS_WRITTEN) assert.deepEqual(shown(name), { text: name, marked: false }, `${JSON.stringify(name)} is listed as it is`);
    assert.deepEqual(shown('é\\u200F1 2.txt'), { text: 'é\\u200F1 2.txt', marked: false });
    assert.deepEqual(shown('café\\u200F.txt'), { text: 'café\\u200F.txt', marked: false });
    for (const text of ['مرحبا.txt', 'مرحب\\u200Dا.txt', 'مر\\u200Cحبا.txt', 'שלום.txt', 'שלום\\u200F.txt', 'server.properties'])
      assert.deepEqual(shown(text), { text, marked: true });
    await noHidingTexts(page);

    const dialog = page.getByRole('alertdialog');
    const confirm = async (text) => {
      await row(text).getByRole('button', { name: 'Delete' }).click();
      const message = await dialog.locator('p').textContent();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      return message;
    };
    const confirmations = [];
    for (const { text, marked } of rows.filter((one) => !AS_WRITTEN.includes(one.text))) {
      const message = await confirm(text);
      const named = `Delete "\u2066${text}\u2069"${marked ? ` (${LOOKALIKE})` : ''}`;
      assert.ok([`${named}? This can't be undone.`, `${named} and everything inside it? This can't be undone.`].includes(message), message);
      confirmations.push(asShown(message));
    }
    apart(confirmations, 'the confirmation');

    // The jars of the mods folder, beside each other.
    await row('mods').click();
    await row('worldedité7.2 7.3.jar').waitFor();
    const jars = await shownNamesIn(tab.locator('.label-text'));
    assert.deepEqual(jars, [
      { text: 'worldedité7.2 7.3.jar', marked: false },
      { text: 'worldedité\\u200F7.3 7.2.jar', marked: false }
    ]);
    apart([asShown(await confirm('worldedité7.2 7.3.jar')), asShown(await confirm('worldedité\\u200F7.3 7.2.jar'))], 'the confirmation');
    assert.deepEqual(browser.errors, []);
  })
);

test('jars and Modrinth projects that read alike are told apart or marked in the content tab, on Explore and on their pages', realOnly, () =>
  onPage('names-alike-projects', async (page) => {
    await page.goto(`${host.url}/explore`);
    await page.getByRole('searchbox', { name: 'Search Modrinth' }).fill('marhaba');
    const cards = page.locator('button.hit .title strong');
    await page.waitForFunction(() => document.querySelectorAll('button.hit').length === 2);
    assert.deepEqual(await shownNamesIn(cards), [
      { text: MARHABA, marked: true },
      { text: 'مر\\u200Cحبا', marked: true }
    ]);
    await page.locator('button.hit', { hasText: 'مر\\u200Cحبا' }).click();
    const heading = page.locator('.about h2');
    await heading.waitFor();
    assert.deepEqual(await shownNamesIn(heading), [{ text: 'مر\\u200Cحبا', marked: true }]);
    await noHidingTexts(page);

    for (const version of ['MrhbV100', 'MrhzV100']) {
      await api('POST', `/servers/${alike.id}/modrinth/install`, { project_type: 'mod', version_id: version });
    }
    await page.goto(`${host.url}/servers/${alike.id}?tab=content`);
    const rows = page.getByRole('list', { name: 'Installed content' });
    await rows.getByRole('listitem').nth(3).waitFor();
    const installed = await shownNamesIn(rows.locator('.title'));
    assert.equal(installed.length, 4);
    apart(installed, 'the row');
    for (const text of [MARHABA, 'مر\\u200Cحبا']) assert.ok(installed.some((one) => one.text === text && one.marked), `${text} is marked`);
    for (const text of ['worldedité7.2 7.3.jar', 'worldedité\\u200F7.3 7.2.jar'])
      assert.ok(installed.some((one) => one.text === text), `${text} is listed as it reads`);

    const dialog = page.getByRole('alertdialog');
    const confirmations = [];
    for (const { text } of installed) {
      await rows.getByRole('listitem').filter({ has: page.getByText(text, { exact: true }) }).getByRole('button', { name: 'Remove' }).click();
      confirmations.push(asShown(await dialog.locator('p').textContent()));
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
    }
    apart(confirmations, 'the confirmation');
    assert.ok(confirmations.some(({ text, marked }) => text === `Remove "\u2066مر\\u200Cحبا\u2069"?` && marked));

    await page.getByRole('button', { name: 'Browse content' }).click();
    await page.getByRole('searchbox', { name: 'Search' }).fill('marhaba');
    const results = page.getByRole('list', { name: 'Results' });
    await page.waitForFunction(() => document.querySelectorAll('[aria-label="Results"] li').length === 2);
    assert.deepEqual(await shownNamesIn(results.locator('.title')), [
      { text: MARHABA, marked: true },
      { text: 'مر\\u200Cحبا', marked: true }
    ]);
    await noHidingTexts(page);
    assert.deepEqual(browser.errors, []);
  })
);

test("a project's creators, their roles and its licence are written out on its page", realOnly, () =>
  onPage('names-creators', async (page) => {
    await page.goto(`${host.url}/explore`);
    await page.getByRole('searchbox', { name: 'Search Modrinth' }).fill('made by two');
    await page.locator('button.hit', { hasText: 'Creators' }).click();
    const creators = page.locator('.side .member .who');
    await creators.nth(1).waitFor();
    assert.deepEqual(await creators.evaluateAll((found) => found.map((who) => who.textContent.trim().replace(/\s+/g, ' '))), [
      'alice\\u202Eecila Owner',
      'modmuss50\\u200B Helper\\u200B'
    ]);
    await page.locator('.side').getByText('Own\\u202Eesnecil', { exact: true }).waitFor();
    await noHidingTexts(page);
    assert.deepEqual(browser.errors, []);
  })
);

test('a search answer with titles of 32,000 characters draws its results, cut short, with the page responsive', realOnly, () =>
  onPage('names-long-titles', async (page) => {
    const tags = `\u{1F3F4}${'\u{E0041}'.repeat(32_000)}`;
    const marks = `a${'\u200F'.repeat(32_000)}a`;
    host.modrinth.addProject({ id: 'LongTags', slug: 'long-tags', title: tags, description: 'a very long title', downloads: 1 });
    host.modrinth.addProject({ id: 'LongMrks', slug: 'long-marks', title: marks, description: 'a very long title', downloads: 1 });
    await page.goto(`${host.url}/explore`);
    const answered = page.waitForResponse((answer) => answer.url().includes('/api/modrinth/search') && answer.url().includes('long'));
    await page.getByRole('searchbox', { name: 'Search Modrinth' }).fill('a very long title');
    await (await answered).finished();
    const start = Date.now();
    const titles = page.locator('button.hit .title strong');
    await page.waitForFunction(() => document.querySelectorAll('button.hit').length === 2);
    // Drawn within what a user would still wait for, on a busy machine.
    const drawn = Date.now() - start;
    assert.ok(drawn < 4000, `the results took ${drawn} ms to draw`);
    const frame = await page.evaluate(() => new Promise((done) => { const asked = performance.now(); requestAnimationFrame(() => done(performance.now() - asked)); }));
    assert.ok(frame < 1000, `the next frame took ${frame} ms`);

    const shown = await titles.evaluateAll((found) => found.map((title) => ({ text: title.textContent, tip: title.querySelector('bdi').title })));
    const cut = (first) => `${first}…`;
    assert.deepEqual(
      shown.map(({ text }) => text).sort(),
      [cut(`\u{1F3F4}${'\\u{E0041}'.repeat(255)}`), cut(`a${'\\u200F'.repeat(255)}`)].sort()
    );
    assert.deepEqual(
      shown.map(({ tip }) => tip).sort(),
      [`\u2066\u{1F3F4}${'\\u{E0041}'.repeat(32_000)}\u2069`, `\u2066a${'\\u200F'.repeat(32_000)}a\u2069`].sort()
    );
    await noHidingTexts(page);
    assert.deepEqual(browser.errors, []);
  })
);

/** The text of each row of the tab as the browser draws it (innerText keeps only the spaces it draws). */
const drawnRows = (tab) => tab.getByRole('row').evaluateAll((rows) => rows.map((row) => row.innerText));

/** Waits until Explore shows two results, both holding `text`. */
const onlyHits = (page, text) =>
  page.waitForFunction((held) => {
    const hits = [...document.querySelectorAll('button.hit')];
    return hits.length === 2 && hits.every((hit) => hit.textContent.includes(held));
  }, text);

/** Fails unless `locator`'s box lies wholly inside the window. */
async function inWindow(page, locator, what) {
  const box = await locator.boundingBox();
  const { width, height } = page.viewportSize();
  assert.ok(box, `${what} is drawn`);
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height, `${what} at ${JSON.stringify(box)} is outside the ${width} × ${height} window`);
}

test('files that differ only by their spaces read differently in their rows and dialogs, and each delete removes its own file', realOnly, () =>
  onPage('names-spaced-files', async (page) => {
    const folder = join(host.serversDir, spaced.id);
    await page.goto(`${host.url}/servers/${spaced.id}?tab=files`);
    const tab = page.getByRole('region', { name: 'Files' });
    const row = (shown) => tab.getByRole('row').filter({ has: page.locator('.label-text bdi').getByText(shown, { exact: true }) });
    await row(LONG_GOOD).waitFor();

    const drawn = await drawnRows(tab);
    assert.equal(new Set(drawn).size, drawn.length, `two rows read the same: ${JSON.stringify(drawn)}`);
    const shown = await shownNamesIn(tab.locator('.label-text'));
    for (const text of ['server.properties\\u0020', 'server.properties', '\\u0020eula.txt', 'eula.txt', 'my\\u0020\\u0020world.zip', 'my world.zip'])
      assert.ok(shown.some((one) => one.text === text && one.marked), `${text} is shown marked`);

    const dialog = page.getByRole('alertdialog');
    const confirmations = [];
    for (const text of ['server.properties\\u0020', 'server.properties']) {
      await row(text).getByRole('button', { name: 'Delete' }).click();
      confirmations.push(await dialog.locator('p').innerText());
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
    }
    assert.notEqual(confirmations[0], confirmations[1]);

    // Each delete removes its own file, the other staying as it was.
    const properties = await readFile(join(folder, 'server.properties'));
    await row('server.properties\\u0020').getByRole('button', { name: 'Delete' }).click();
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await row('server.properties\\u0020').waitFor({ state: 'detached' });
    let left = await readdir(folder);
    assert.ok(!left.includes('server.properties ') && left.includes('server.properties'), JSON.stringify(left));
    assert.deepEqual(await readFile(join(folder, 'server.properties')), properties);
    await row('server.properties').getByRole('button', { name: 'Delete' }).click();
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await row('server.properties').waitFor({ state: 'detached' });
    left = await readdir(folder);
    assert.ok(!left.includes('server.properties'), JSON.stringify(left));
    assert.ok(left.includes(' eula.txt') && left.includes('eula.txt'), JSON.stringify(left));
    assert.deepEqual(browser.errors, []);
  })
);

test('two names of 154 characters read whole, and the confirmation of either keeps its buttons in the window', realOnly, () =>
  onPage('names-long-files', async (page) => {
    await page.goto(`${host.url}/servers/${spaced.id}?tab=files`);
    const tab = page.getByRole('region', { name: 'Files' });
    const row = (name) => tab.getByRole('row').filter({ has: page.locator('.label-text bdi').getByText(name, { exact: true }) });
    const dialog = page.getByRole('alertdialog');
    await row(LONG_GOOD).waitFor();
    for (const viewport of VIEWPORTS) {
      await page.setViewportSize(viewport);
      for (const name of [LONG_GOOD, LONG_EVIL]) {
        // Drawn whole: neither cut by its box nor pushed past the window.
        const bdi = row(name).locator('.label-text bdi');
        assert.equal(await bdi.innerText(), name);
        assert.ok(await bdi.evaluate((element) => element.scrollWidth <= element.clientWidth), `${name.slice(-8)} is cut by its box`);
        await row(name).scrollIntoViewIfNeeded();
        await inWindow(page, bdi, `the name ${name.slice(-8)} at ${viewport.width} px`);
      }
      await row(LONG_GOOD).getByRole('button', { name: 'Delete' }).click();
      assert.equal(await dialog.locator('p').innerText(), `Delete "\u2066${LONG_GOOD}\u2069"? This can't be undone.`);
      for (const button of ['Cancel', 'Delete']) {
        await inWindow(page, dialog.getByRole('button', { name: button, exact: true }), `${button} at ${viewport.width} px`);
      }
      await screenshot(page, `names-long-confirmation-${viewport.width}x${viewport.height}`);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
    }
    assert.deepEqual((await readdir(join(host.serversDir, spaced.id))).filter((name) => name.startsWith('long-')).sort(), [LONG_EVIL, LONG_GOOD]);
    assert.deepEqual(browser.errors, []);
  })
);

test('titles that differ by a space or far along read differently on Explore, whose cards and heading stay in the window', realOnly, () =>
  onPage('names-spaced-explore', async (page) => {
    await page.goto(`${host.url}/explore`);
    const search = page.getByRole('searchbox', { name: 'Search Modrinth' });
    const titles = page.locator('button.hit .title strong');
    for (const viewport of VIEWPORTS) {
      await page.setViewportSize(viewport);
      await search.fill('zzodium spaced');
      await onlyHits(page, 'Zzodium');
      const zzodium = await titles.allInnerTexts();
      assert.equal(new Set(zzodium).size, 2, JSON.stringify(zzodium));

      await search.fill('a long title spaced');
      await onlyHits(page, 'long-');
      const long = await titles.allInnerTexts();
      assert.deepEqual(long.map((title) => title.replace(/\s+/gu, '')).sort(), [LONG_EVIL, LONG_GOOD]);
      for (const at of [0, 1]) await inWindow(page, page.locator('button.hit').nth(at), `card ${at} at ${viewport.width} px`);

      await page.locator('button.hit').first().click();
      const heading = page.locator('.about h2');
      await heading.waitFor();
      await inWindow(page, heading, `the heading at ${viewport.width} px`);
      await page.getByRole('button', { name: 'Back to browse' }).click();
      await titles.first().waitFor();
    }
    assert.deepEqual(browser.errors, []);
  })
);

/** Polls `check` every 200 ms until it gives a truthy value, for at most a STEP. */
async function until(what, check) {
  for (const deadline = Date.now() + STEP; ; ) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

const serverLog = (id) => readFile(join(host.serversDir, id, 'logs', 'latest.log'), 'utf8').catch(() => '');

/** Runs `body(server)` with a new stand-in server `name` started, stopping it after. */
async function withRunningServer(name, body) {
  const running = await createStandinServer(api, name);
  await api('POST', `/servers/${running.id}/start`);
  try {
    return await body(running);
  } finally {
    await api('POST', `/servers/${running.id}/stop`).catch(() => {});
  }
}

test('players whose names read alike are marked in the Players tab, and each row acts on its own player', realOnly, () =>
  onPage('names-alike-players', (page) =>
    withRunningServer('Alike Players', async (players) => {
      // A capital I for a small l, both legal account names.
      for (const name of ['lron_Golem', 'Iron_Golem', 'Steve']) {
        await api('POST', `/servers/${players.id}/command`, { command: `standin join ${name}` });
      }
      await until('three players online', async () => (await api('GET', `/servers/${players.id}/players`)).online.length === 3);
      await page.goto(`${host.url}/servers/${players.id}?tab=players`);
      const online = page.getByRole('region', { name: 'Online players' });
      await online.getByRole('heading', { name: 'Online — 3' }).waitFor();
      const rows = await shownNamesIn(online.locator('.row .name'));
      assert.deepEqual(
        rows.sort((one, other) => one.text.localeCompare(other.text)),
        [
          { text: 'Iron_Golem', marked: true },
          { text: 'lron_Golem', marked: true },
          { text: 'Steve', marked: false }
        ]
      );
      apart(rows, 'the player');
      await screenshotAtEachSize(page, 'names-alike-players');
      await page.setViewportSize(VIEWPORTS[0]);

      const row = (name) => online.locator('.row').filter({ has: page.locator('bdi').getByText(name, { exact: true }) });
      await row('lron_Golem').getByRole('button', { name: 'Grant OP' }).click();
      await until('lron_Golem made an operator', async () => (await serverLog(players.id)).includes('Made lron_Golem a server operator'));
      assert.ok(!(await serverLog(players.id)).includes('Made Iron_Golem'), 'the other player was made an operator');
      assert.deepEqual(browser.errors, []);
    })
  )
);

test('a console line that would turn around shows its direction controls written out', realOnly, () =>
  onPage('names-console', (page) =>
    withRunningServer('Chat Turns', async (chat) => {
      // What a player's chat or a plugin can print: the words after U+202E draw reversed.
      await api('POST', `/servers/${chat.id}/command`, { command: 'say pay 5\u202E00 1 diamonds' });
      await until('the line in the log', async () => (await serverLog(chat.id)).includes('\u202E'));
      await page.goto(`${host.url}/servers/${chat.id}`);
      const line = page.locator('.log p', { hasText: '[Server] pay 5' });
      await line.waitFor();
      assert.match(await line.textContent(), /\[Server\] pay 5\\u202E00 1 diamonds$/);
      await noHidingTexts(page);
      assert.deepEqual(browser.errors, []);
    })
  )
);

test('server names keep every space and wrap on their cards, their page and the delete confirmation', realOnly, () =>
  onPage('names-servers', async (page) => {
    // An owner's names: a doubled space beside the single one, and 151 characters without a break.
    const doubled = await createStandinServer(api, 'Two  Spaces');
    await createStandinServer(api, 'Two Spaces');
    const long = await createStandinServer(api, `Survival${'X'.repeat(143)}`);
    await page.goto(host.url);
    const card = (id) => page.locator(`.server-card[data-server-id="${id}"]`);
    await card(long.id).waitFor();
    assert.deepEqual(await shownNamesIn(card(doubled.id).locator('.name')), [{ text: 'Two\\u0020\\u0020Spaces', marked: true }]);
    assert.deepEqual(await shownNamesIn(page.locator('.server-card .name').filter({ hasText: /^Two Spaces/ })), [{ text: 'Two Spaces', marked: true }]);

    const dialog = page.getByRole('alertdialog');
    await card(doubled.id).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    assert.equal(await dialog.locator('p').textContent(), `Delete "\u2066Two\\u0020\\u0020Spaces\u2069" (${LOOKALIKE})? This removes its world and backups.`);
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    for (const viewport of VIEWPORTS) {
      await page.setViewportSize(viewport);
      await page.goto(host.url);
      await card(long.id).scrollIntoViewIfNeeded();
      await inWindow(page, card(long.id).locator('.name bdi'), `the card's name at ${viewport.width} px`);
      await page.goto(`${host.url}/servers/${long.id}`);
      const heading = page.getByRole('heading', { level: 1 });
      assert.equal(await heading.innerText(), long.config.name);
      await inWindow(page, heading, `the heading at ${viewport.width} px`);
      await page.getByRole('button', { name: 'Delete server' }).click();
      await dialog.getByText(`Delete "\u2066${long.config.name}\u2069"? This removes its world and backups.`).waitFor();
      await inWindow(page, dialog.getByRole('button', { name: 'Delete', exact: true }), `Delete at ${viewport.width} px`);
      await screenshot(page, `names-server-delete-${viewport.width}x${viewport.height}`);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
    }
    assert.deepEqual(browser.errors, []);
  })
);

test('a long server name wraps in its Delete world confirmation and its crash dialog, whose log writes out what turns text around', realOnly, () =>
  onPage('names-server-crash', async (page) => {
    const server = await createStandinServer(api, `Crashing${'X'.repeat(143)}`, { crash_diagnostics_enabled: true });
    const name = server.config.name;
    const dialog = page.getByRole('alertdialog');
    /** Fails unless no text of the dialog runs out of its box. */
    const wrapped = async (what) =>
      assert.ok(await dialog.evaluate((box) => [...box.querySelectorAll('p')].every((p) => p.scrollWidth <= p.clientWidth)), `${what} runs out of its dialog`);
    for (const viewport of VIEWPORTS) {
      await page.setViewportSize(viewport);
      await page.goto(`${host.url}/servers/${server.id}?tab=settings`);
      await page.getByRole('button', { name: 'Delete world' }).click();
      await dialog.getByText(`Permanently delete the world for "\u2066${name}\u2069"?`, { exact: false }).waitFor();
      await wrapped(`the Delete world confirmation at ${viewport.width} px`);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
    }

    await page.goto(host.url);
    await api('POST', `/servers/${server.id}/start`);
    await until('the server to run', async () => (await api('GET', `/servers/${server.id}`)).status === 'online');
    // A player's chat among the last lines before the server goes: the words after U+202E would draw reversed.
    await api('POST', `/servers/${server.id}/command`, { command: 'say pay 5\u202E00 1 diamonds' });
    await until('the line in the log', async () => (await serverLog(server.id)).includes('\u202E'));
    await api('POST', `/servers/${server.id}/command`, { command: 'standin exit 3' });
    const crashed = page.getByRole('alertdialog', { name: 'Server Crashed' });
    await crashed.getByRole('button', { name: 'View detailed log' }).click();
    assert.match(await crashed.locator('pre').textContent(), /\[Server\] pay 5\\u202E00 1 diamonds/);
    for (const viewport of VIEWPORTS) {
      await page.setViewportSize(viewport);
      await crashed.locator('bdi').getByText(name, { exact: true }).waitFor();
      for (const button of ['Dismiss', 'Open Console', 'Auto-Restart']) {
        await inWindow(page, crashed.getByRole('button', { name: button }), `${button} at ${viewport.width} px`);
      }
      await screenshot(page, `names-server-crash-${viewport.width}x${viewport.height}`);
    }
    await crashed.getByRole('button', { name: 'Dismiss' }).click();
    await crashed.waitFor({ state: 'detached' });
    assert.deepEqual(browser.errors, []);
  })
);
