// The page's lint: JavaScript's and TypeScript's recommended rules and the
// rules of hooks (Preact's hooks follow React's). `npm run lint`.
import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';

export default tseslint.config(
  { ignores: ['dist', 'node_modules', 'test-output', 'vite.config.ts.timestamp-*'] },
  js.configs.recommended,
  // ESLint 10's additions to the recommended rules, named here since the
  // page's tools stay on ESLint 9, the last that runs on Node 18.
  {
    rules: {
      'no-unassigned-vars': 'error',
      'no-useless-assignment': 'error',
      'preserve-caught-error': 'error',
      'no-shadow-restricted-names': ['error', { reportGlobalThis: true }],
    },
  },
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
    },
  },
  // The bridge script the window injects: a plain browser script.
  {
    files: ['src/native/*.js'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
  },
);
