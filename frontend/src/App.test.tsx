import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { App } from './App';

describe('App', () => {
  it.each([
    ['ru', 'Добро пожаловать в Kelpwing', 'Страница открыта вне настольного приложения.'],
    ['en', 'Welcome to Kelpwing', 'This page is open outside the desktop app.'],
  ] as const)('shows the start screen in %s', (locale, heading, status) => {
    const html = renderToStaticMarkup(<App locale={locale} />);
    expect(html).toContain(`lang="${locale}"`);
    expect(html).toContain(heading);
    expect(html).toContain(status);
  });
});
