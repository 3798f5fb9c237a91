// What every benchmark of the dashboard against the real host needs first:
// the program and the stand-in game server built into out/<tree> (or chosen by
// HQ_E2E_BINARY and HQ_STANDIN_JAR, as for the browser tests), then the
// browser tests' harness, which reads them.

import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

/** The harness of the browser tests, once the built program is found; `bench` names the benchmark in the error. */
export async function builtHost(bench) {
  const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
  const tree = join(root, 'out', process.env.HQ_E2E_TREE ?? 'release');
  process.env.HQ_E2E_BINARY ??= join(tree, 'bin', 'hollowquill');
  process.env.HQ_STANDIN_JAR ??= join(tree, 'tests', 'standin', 'java', 'server.jar');
  for (const needed of [process.env.HQ_E2E_BINARY, process.env.HQ_STANDIN_JAR]) {
    if (!existsSync(needed)) {
      console.error(`${bench} bench: ${needed} is missing; build it first (scripts/build release)`);
      process.exit(2);
    }
  }
  return import('../e2e/harness.mjs');
}
