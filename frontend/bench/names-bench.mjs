// Names benchmark: how long the dashboard takes to show a hostile name (a
// Modrinth title or a file name has no length limit), in Node. For each kind
// of name, 100,000 characters long and half as long: the shortest time of
// several runs (the one least disturbed by the rest of the machine) of
// showing it alone, and of showing it beside a name it imitates (shownNames,
// which also compares their skeletons and spaces and marks them), as a title
// and as a file's name, each with the whole name written out as its tooltip
// holds it; and the ratio of the long name's
// time to the short one's (about 2 where the cost grows with the length).
// Goal: within 1 s at 100,000 characters, and a ratio of at most 3.
//
// Run with `npm run bench:names` (Node with --expose-gc, so that each run
// starts after a collection); HQ_BENCH_RUNS sets the runs of each (9).

import { runnerImport } from 'vite';

const { module: names } = await runnerImport('/src/lib/util/names.ts', { root: new URL('..', import.meta.url).pathname });
const RUNS = Number(process.env.HQ_BENCH_RUNS ?? 9);
const LENGTH = 100_000;

/** `length` characters: `head`, then `unit` repeated, then `tail`. */
const made = (head, unit, tail) => (length) => {
  const units = Array.from(unit).length;
  const room = length - Array.from(head).length - Array.from(tail).length;
  return head + unit.repeat(Math.floor(room / units)) + tail;
};

const KINDS = [
  ['flag and tags, no end', made('\u{1F3F4}', '\u{E0041}', '')],
  ['flag, tags and their end', made('\u{1F3F4}', '\u{E0041}', '\u{E007F}')],
  ['direction marks between ASCII letters', made('a', '\u200F', 'a')],
  ['direction marks between Hebrew letters', made('ש', '\u200F', 'ש')],
  ['Latin letters and direction marks', made('', 'é\u200F', '')],
  ['joiners between Devanagari letters', made('', 'क\u200D', 'क')],
  ['joiners between Latin letters', made('', 'é\u200C', 'é')],
  ['joiners alone', made('a', '\u200D', 'a')],
  ['an emoji family, repeated', made('', '👨\u200D', '👩')],
  ['skin tones before a joiner', made('👨', '🏽', '\u200D👩')],
  ['selectors after selectors', made('✌', '\uFE0F', '')],
  ['combining marks of two classes', made('a', '\u0301\u0316', '')],
  ['Cyrillic look-alikes', made('', 'ѕе', '')],
  ['spaces, alone and in runs', made(' ', 'a  b ', ' ')],
  ['narrow spaces between letters', made('', 'a\u200A', 'a')],
  ['wide and narrow spaces', made('', 'a\u2009b\u3000', 'c')],
  ['Hebrew letters, digits and brackets', made('', 'א1 (ב', '')],
  ['plain ASCII', made('', 'ab', '')]
];

/** The shortest times of the two runs, taken in turns so that both see the same machine. */
function shortest(long, short) {
  long();
  short();
  const best = [Infinity, Infinity];
  for (let turn = 0; turn < RUNS; turn += 1) {
    [long, short].forEach((run, which) => {
      globalThis.gc?.();
      const start = performance.now();
      run();
      best[which] = Math.min(best[which], performance.now() - start);
    });
  }
  return best;
}

const ms = (time) => `${time.toFixed(1).padStart(8)} ms`;
let worst = { time: 0, ratio: 0 };
console.log(`names bench: shortest of ${RUNS} runs; at ${LENGTH.toLocaleString('en')} characters and the ratio to half of it`);
for (const [what, name] of KINDS) {
  const long = name(LENGTH);
  const short = name(LENGTH / 2);
  const alone = (text) => () => names.soleName(text).full;
  const beside = (kind) => (text) => {
    const imitated = text.replace(/.$/u, '');
    return () => names.shownNames([text, imitated], [], kind).map((shown) => shown.full);
  };
  const figures = [alone, beside('title'), beside('identifier')].map((measure) => {
    const [time, half] = shortest(measure(long), measure(short));
    const ratio = time / Math.max(half, 0.001);
    worst = { time: Math.max(worst.time, time), ratio: Math.max(worst.ratio, ratio) };
    return `${ms(time)}  ×${ratio.toFixed(2)}`;
  });
  console.log(`${what.padEnd(40)} alone ${figures[0]}   beside another ${figures[1]}   as file names ${figures[2]}`);
}
console.log(`slowest ${ms(worst.time).trim()} (goal 1000 ms); largest ratio ×${worst.ratio.toFixed(2)} (goal 3)`);
