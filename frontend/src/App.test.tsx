import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { I18nProvider } from './i18n/I18n';
import { LoginScreen } from './session/LoginScreen';
import { SessionProvider } from './session/SessionProvider';
import { memoryStore } from './session/stores';

describe('LoginScreen', () => {
  it.each([
    ['ru', 'Вход в Kelpwing', 'Вход работает в настольном приложении Kelpwing.'],
    ['en', 'Sign in to Kelpwing', 'Sign-in works in the Kelpwing desktop app.'],
  ] as const)('outside the desktop window says where sign-in works, in %s', (locale, title, status) => {
    const html = renderToStaticMarkup(
      <I18nProvider initial={locale}>
        <SessionProvider store={memoryStore()}>
          <LoginScreen />
        </SessionProvider>
      </I18nProvider>,
    );
    expect(html).toContain(title);
    expect(html).toContain(status);
    expect(html).not.toContain('<button');
  });
});
