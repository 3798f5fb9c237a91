import { defineConfig } from 'vitest/config';

// Unit tests cover the plain TypeScript modules (client, stores, helpers);
// they need neither the Svelte compiler nor SvelteKit.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node'
  }
});
