// Lint: the recommended JavaScript and TypeScript rules and React's hooks rules (calls of hooks,
// complete effect dependencies, and the compiler's checks of render purity).
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**', 'public/**'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      // Screens start their loads from effects (a loader that marks itself busy, then awaits);
      // the rule reads every such call as a cascading render.
      'react-hooks/set-state-in-effect': 'off',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  // The end-to-end tests drive a browser from Node: no React there (useSuite is no hook).
  { files: ['e2e/**'], rules: { 'react-hooks/rules-of-hooks': 'off' } },
);
