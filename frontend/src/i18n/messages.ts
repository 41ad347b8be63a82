// The message catalogue: one entry per section, the same keys in every language. Russian is the
// reference; the English catalogue is checked against its shape by the type below.

const ru = {
  app: {
    title: 'Келпвинг',
    tagline: 'Лидогенерация: поиск компаний, обогащение, контакты ЛПР',
  },
  common: {
    loading: 'Загрузка…',
    retry: 'Повторить',
    cancel: 'Отмена',
    save: 'Сохранить',
    close: 'Закрыть',
  },
  start: {
    heading: 'Добро пожаловать в Kelpwing',
    body: 'Найдите компании, обогатите их данными и свяжитесь с теми, кто принимает решения.',
    desktop: 'Настольное приложение готово к работе.',
    browser: 'Страница открыта вне настольного приложения.',
  },
  errors: {
    unreachable: 'Сервер недоступен. Проверьте соединение.',
    unknown: 'Что-то пошло не так.',
  },
};

export type Messages = typeof ru;

type Shape<T> = { [K in keyof T]: T[K] extends string ? string : Shape<T[K]> };

const en: Shape<Messages> = {
  app: {
    title: 'Kelpwing',
    tagline: 'Lead generation: company search, enrichment, decision-maker contacts',
  },
  common: {
    loading: 'Loading…',
    retry: 'Retry',
    cancel: 'Cancel',
    save: 'Save',
    close: 'Close',
  },
  start: {
    heading: 'Welcome to Kelpwing',
    body: 'Find companies, enrich them with data and reach the people who decide.',
    desktop: 'The desktop app is ready.',
    browser: 'This page is open outside the desktop app.',
  },
  errors: {
    unreachable: 'The server is unreachable. Check your connection.',
    unknown: 'Something went wrong.',
  },
};

export type Locale = 'ru' | 'en';
export const catalogue: Record<Locale, Shape<Messages>> = { ru, en };

type Leaves<T, P extends string = ''> = {
  [K in keyof T & string]: T[K] extends string ? `${P}${K}` : Leaves<T[K], `${P}${K}.`>;
}[keyof T & string];

export type MessageKey = Leaves<Messages>;

/** The text of a dotted key ("start.heading") in a language; the key itself when missing. */
export function translate(locale: Locale, key: MessageKey): string {
  let node: unknown = catalogue[locale];
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object') return key;
    node = (node as Record<string, unknown>)[part];
  }
  return typeof node === 'string' ? node : key;
}

/** Every dotted key of a catalogue, sorted. */
export function keysOf(tree: object, prefix = ''): string[] {
  const out: string[] = [];
  for (const [k, v] of Object.entries(tree)) {
    if (typeof v === 'string') out.push(prefix + k);
    else out.push(...keysOf(v as object, `${prefix}${k}.`));
  }
  return out.sort();
}

/**
 * The Russian plural form for a count: numbers ending in 11..19 take the third form, else
 * numbers ending in 1 the first, in 2..4 the second, all others the third.
 */
export function pluralRu(n: number, one: string, few: string, many: string): string {
  const abs = Math.abs(Math.trunc(n));
  const mod100 = abs % 100;
  const mod10 = abs % 10;
  if (mod100 >= 11 && mod100 <= 19) return many;
  if (mod10 === 1) return one;
  if (mod10 >= 2 && mod10 <= 4) return few;
  return many;
}
