// Starts the stand-in server from its TypeScript sources (transpiled on load by tsx).
import { register } from 'tsx/esm/api';

register();
await import('./src/main.ts');
