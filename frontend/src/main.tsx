import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { currentLocale } from './i18n/locale';
import './ui/tokens.css';
import './ui/components.css';
import './styles.css';

document.documentElement.lang = currentLocale();
const mount = document.getElementById('app');
if (mount) {
  createRoot(mount).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
