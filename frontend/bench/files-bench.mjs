// Files tab benchmark: how quickly a folder of thousands of files opens, in
// headless Chromium against the real host. One server folder holds folders
// of 1,000, 5,000 and 10,000 player files (a world's playerdata) and a
// reference folder of 20. For each, in turns, on a fresh page, from the
// click on the folder's row:
//
//   1. the names: what computing the rows' names took (the dashboard's
//      "files: names" measure: written out, compared, marked);
//   2. the drawing: from the end of the listing's answer to the first frame
//      that shows the folder's first row, less the names;
//   3. the worst main-thread block: the longest task from the click until a
//      second after that frame (0 when none passed 50 ms).
//
// Each figure is printed as the median of the runs, with the folder's ratio
// to the reference measured in the same run. Goal: no block over 200 ms at
// 10,000 files on a quiet machine. Run with `npm run bench:files` after
// building the program (scripts/build release); HQ_E2E_BINARY chooses
// another program, HQ_BENCH_RUNS the runs of each folder (5). Everything
// stays on loopback.

import { join } from 'node:path';

import { builtHost } from './built-host.mjs';

const { createStandinServer, hostApi, launchBrowser, startHost } = await builtHost('files');
const { openFolder, recordFrames, writePlayerFiles } = await import('../e2e/big-folder.mjs');

const REFERENCE = 20;
const FOLDERS = [1_000, 5_000, 10_000];
const RUNS = Number(process.env.HQ_BENCH_RUNS ?? 5);
const LIMIT_MS = Number(process.env.HQ_BENCH_LIMIT_MS ?? 120_000);
const VIEWPORT = { width: 1280, height: 800 };

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value < 10 ? value.toFixed(1) : Math.round(value)} ms`.padStart(8);
// A long task lasts 50 ms at least: none is a block under 50 ms.
const block = (value) => (value < 50 ? 'under 50 ms' : ms(value));
const ratio = (value, reference) => (reference > 0 ? `${(value / reference).toFixed(1)}x` : 'n/a');
const folderOf = (count) => `players-${count}`;

/** One opening of the folder of `count` files from the server folder, on a fresh page. */
async function visit(browser, host, server, count, first) {
  const page = await browser.context.newPage();
  try {
    await page.setViewportSize(VIEWPORT);
    page.setDefaultTimeout(LIMIT_MS);
    await recordFrames(page);
    await page.goto(`${host.url}/servers/${server.id}?tab=files`);
    const tab = page.getByRole('region', { name: 'Files' });
    const button = tab.getByRole('button', { name: folderOf(count), exact: true });
    await button.waitFor();
    const seen = await openFolder(page, button, first, { limit: LIMIT_MS });
    return { names: seen.names, drawing: seen.shown - seen.answered - seen.names, block: seen.longestTask, rows: seen.rows };
  } finally {
    await page.close();
  }
}

const host = await startHost();
const browser = await launchBrowser();
let failed = false;
try {
  const api = hostApi(() => host.url);
  const server = await createStandinServer(api, 'Files Bench');
  const counts = [REFERENCE, ...FOLDERS];
  const firsts = new Map();
  for (const count of counts) {
    await writePlayerFiles(join(host.serversDir, server.id, folderOf(count)), count);
    const listed = await api('GET', `/servers/${server.id}/files?path=${folderOf(count)}`);
    firsts.set(count, listed[0].name);
  }
  console.log(`files bench: ${RUNS} runs of each folder, in turns`);

  const figures = new Map(counts.map((count) => [count, { names: [], drawing: [], block: [] }]));
  for (let run = 1; run <= RUNS; run++) {
    for (const count of counts) {
      const got = await visit(browser, host, server, count, firsts.get(count));
      const kept = figures.get(count);
      for (const name of ['names', 'drawing', 'block']) kept[name].push(got[name]);
      console.log(
        `  run ${run}, ${count} files: names ${ms(got.names)}, drawing ${ms(got.drawing)}, worst block ${block(got.block)} (${got.rows} rows drawn)`
      );
    }
  }

  console.log(`files bench (headless Chromium, real host): medians of ${RUNS}, against a folder of ${REFERENCE} files`);
  const reference = figures.get(REFERENCE);
  for (const count of counts) {
    const got = figures.get(count);
    const line = ['names', 'drawing', 'block'].map((name) => {
      const value = median(got[name]);
      // Where no task of the reference passed 50 ms, its block is taken as 50 ms.
      const against = name === 'block' ? Math.max(50, median(reference[name])) : median(reference[name]);
      const shown = name === 'block' ? `worst block ${block(value)}` : `${name} ${ms(value)}`;
      return count === REFERENCE ? shown : `${shown} (${ratio(value, against)})`;
    });
    console.log(`  ${String(count).padStart(6)} files: ${line.join(', ')}; worst block of the runs ${block(Math.max(...got.block))}`);
  }
} catch (error) {
  failed = true;
  console.error(`files bench: ${error.message}\n--- host log ---\n${host.log()}`);
} finally {
  await browser.close();
  await host.close();
}
process.exit(failed ? 1 : 0);
