import { defineConfig } from 'vitest/config';

// The browser tests: the built page (dist/) served under the release
// content-security policy and driven in Debian's Chromium.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
