// A server folder of thousands of files for the files tab, shared by its
// browser test and its benchmark: files written straight into the folder as
// the game writes them (a world's playerdata, one file per player who ever
// joined), and the page-side measurements of opening it (the frames the page
// drew, its long tasks, the time its names took).

import { randomUUID } from 'node:crypto';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

/**
 * Writes `count` player files into `folder` (made when missing): a
 * `<uuid>.dat` each, one in ten with the `<uuid>.dat_old` the game keeps
 * beside it, so that `count` entries are listed. Gives their names.
 */
export async function writePlayerFiles(folder, count) {
  await mkdir(folder, { recursive: true });
  const names = [];
  while (names.length < count) {
    const uuid = randomUUID();
    names.push(`${uuid}.dat`);
    if (names.length % 10 === 0 && names.length < count) names.push(`${uuid}.dat_old`);
  }
  for (let at = 0; at < names.length; at += 200) {
    await Promise.all(names.slice(at, at + 200).map((name) => writeFile(join(folder, name), 'player data')));
  }
  return names;
}

/** Before the page's first script: records every task longer than 50 ms and the time of every frame. */
export const recordFrames = (page) =>
  page.addInitScript(() => {
    window.__longTasks = [];
    window.__frames = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
    const frame = (time) => {
      window.__frames.push(time);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });

/**
 * Clicks `button` (a folder's row), waits until a row of the folder's first
 * entry `first` is drawn, then `settle` ms more, and gives, in ms of the
 * page's clock: `shown`, from the click to the first frame that drew that
 * row; `answered`, from the click to the end of the listing's answer;
 * `names`, what the names of the folder's rows took to compute (the
 * dashboard's "files: names" measure); `longestTask`, the longest task
 * from the click on (0 when none passed 50 ms); `heldFrame`, the longest
 * time between two frames from the click on; `rows`, the rows drawn.
 */
export async function openFolder(page, button, first, { settle = 1000, limit = 60_000 } = {}) {
  await page.evaluate(() => performance.clearMeasures('files: names'));
  await page.evaluate((name) => {
    window.__shown = new Promise((resolve) => {
      document.addEventListener(
        'click',
        (event) => {
          const clicked = event.timeStamp;
          const look = () => {
            const drawn = [...document.querySelectorAll('.listing tr .label-text bdi')].some((bdi) => bdi.textContent === name);
            if (drawn) resolve({ clicked, shown: performance.now() - clicked });
            else requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        },
        { capture: true, once: true }
      );
    });
  }, first);
  await button.click();
  const { clicked, shown } = await page.waitForFunction(() => window.__shown, null, { timeout: limit }).then((handle) => handle.jsonValue());
  await page.waitForTimeout(settle);
  return page.evaluate(
    ({ clicked, shown }) => {
      const frames = window.__frames.filter((time) => time >= clicked);
      let heldFrame = frames.length > 0 ? frames[0] - clicked : 0;
      for (let i = 1; i < frames.length; i++) heldFrame = Math.max(heldFrame, frames[i] - frames[i - 1]);
      const listing = performance
        .getEntriesByType('resource')
        .filter((entry) => entry.name.includes('/files?') && entry.startTime >= clicked)
        .at(-1);
      return {
        shown,
        answered: listing ? listing.responseEnd - clicked : NaN,
        names: performance.getEntriesByName('files: names').reduce((sum, entry) => sum + entry.duration, 0),
        longestTask: Math.max(0, ...window.__longTasks.filter((task) => task.start + task.duration >= clicked).map((task) => task.duration)),
        heldFrame,
        rows: document.querySelectorAll('.listing tr:not([aria-hidden])').length
      };
    },
    { clicked, shown }
  );
}
