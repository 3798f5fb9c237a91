import adapter from '@sveltejs/adapter-static';
import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

// A client-side-only single-page app: every unknown path is answered with
// index.html by the host, and the router takes it from there.
export default defineConfig({
  // The build is quick; rolldown's note about slow plugin hooks is only noise.
  build: { rolldownOptions: { checks: { pluginTimings: false } } },
  plugins: [
    sveltekit({
      adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: false })
    })
  ]
});
