// The message catalogue: one entry per section, the same keys in every language. Russian is the
// reference; the English catalogue is checked against its shape by the type below. Larger features
// keep their sections in sections/*.ts, spread in here.

import * as chatTexts from './sections/chat';
import * as icpTexts from './sections/icp';
import * as settingsTexts from './sections/settings';
import * as tableTexts from './sections/table';

const ru = {
  app: {
    title: 'Келпвинг',
    tagline: 'Лидогенерация: поиск компаний, обогащение, контакты ЛПР',
    staleBuild: 'Вышло обновление приложения, обновите страницу',
  },
  common: {
    loading: 'Загрузка…',
    retry: 'Повторить',
    cancel: 'Отмена',
    save: 'Сохранить',
    close: 'Закрыть',
    ok: 'OK',
    back: 'Назад',
    delete: 'Удалить',
  },
  nav: {
    boards: 'Доски',
    client: 'Клиент',
    team: 'Команда',
    settings: 'Настройки',
    logout: 'Выйти',
    account: 'Аккаунт',
    workspace: 'Пространство',
    language: 'English',
  },
  auth: {
    checking: 'Проверяю вход…',
    title: 'Вход в Kelpwing',
    invitationTitle: 'Войдите, чтобы принять приглашение в команду',
    yandex: 'Войти через Яндекс',
    vk: 'Войти через VK',
    waiting: 'Завершите вход в открывшемся браузере…',
    desktopOnly: 'Вход работает в настольном приложении Kelpwing.',
    timedOut: 'Вход не завершён за 5 минут. Попробуйте ещё раз.',
    noTokens: 'Сервер входа не вернул токены. Попробуйте ещё раз.',
    failed: 'Не удалось войти: {error}',
    keyringMissing: 'Хранилище паролей системы недоступно: вход сохранится только до закрытия окна.',
    reopen: 'Открыть страницу входа снова',
    cancel: 'Отменить вход',
    unreachableTitle: 'Сервер Kelpwing недоступен',
    unreachable: 'Вход сохранён, но сервер сейчас не отвечает. Проверьте соединение: попытка повторяется каждые 10 секунд.',
    otherAccount: 'Войти в другой аккаунт',
  },
  boards: {
    title: 'Доски',
    create: 'Новая доска',
    createPrompt: 'Название новой доски',
    untitled: 'Без названия',
    empty: 'Досок пока нет. Создайте первую.',
    open: 'Открыть',
    rename: 'Переименовать',
    renamePrompt: 'Новое название доски',
    move: 'Перенести',
    movePrompt: 'Куда перенести доску',
    moveIn: 'Перенести сюда',
    moveInPrompt: 'Какую доску из личного пространства перенести сюда',
    delete: 'Удалить',
    deleteConfirm: 'Удалить доску «{name}»? Это нельзя отменить.',
    deleteTeamConfirm: 'Удалить доску «{name}» для всей команды? Это нельзя отменить.',
    nameTooLong: 'Название не длиннее 200 символов.',
    nameRequired: 'Введите название.',
    readOnly: 'Только просмотр',
    toList: 'Все доски',
    formBoard: 'Доска сайта',
    noTargets: 'Перенести некуда: других пространств нет.',
  },
  ws: {
    create: 'Новое пространство',
    createPrompt: 'Название пространства',
    rename: 'Переименовать пространство',
    delete: 'Удалить пространство',
    deleteConfirm: 'Удалить пространство «{name}»?',
    nameTooLong: 'Название не длиннее 120 символов.',
    none: 'Нет доступных пространств.',
  },
  team: {
    usage: 'Лимиты команды',
    platform: 'Обогащения: {remaining} из {limit}',
    model: 'Ассистент: осталось {percent}%',
    createTeam: 'Новая команда',
    createTeamPrompt: 'Название команды',
    invitation: 'Приглашение в команду «{name}». Присоединиться?',
    joined: 'Вы в команде «{name}».',
  },
  notYet: {
    title: 'Скоро здесь',
    board: 'Таблица лидов и ассистент этой доски появятся в следующей версии.',
    client: 'Профиль клиента появится в следующей версии.',
    team: 'Управление командой появится в следующей версии.',
    settings: 'Настройки появятся в следующей версии.',
  },
  settings: {
    title: 'Настройки',
    theme: 'Тема',
    themeSystem: 'Как в системе',
    themeLight: 'Светлая',
    themeDark: 'Тёмная',
    language: 'Язык',
  },
  dialog: {
    confirm: 'Подтвердить',
  },
  toast: {
    region: 'Уведомления',
  },
  importCsv: {
    open: 'Импорт CSV',
    title: 'Импорт компаний из CSV',
    hint: 'Файл CSV в кодировке UTF-8 с одной колонкой «inn»: по ИНН (10 или 12 цифр) в строке, до 1000 компаний и 1 МБ.',
    choose: 'Выбрать файл',
    sample: 'Скачать пример',
    sampleSaved: 'Пример CSV сохранён.',
    sampleFailed: 'Не удалось сохранить пример CSV. Попробуйте ещё раз.',
    wrongFile: 'Выберите CSV-файл размером до 1 МБ.',
    checkFailed: 'Не удалось проверить файл. Нужен CSV в кодировке UTF-8. Проверьте соединение и доступ к доске.',
    importFailed: 'Не удалось импортировать компании. Проверьте доступ к доске и попробуйте ещё раз: дубли не добавятся.',
    checking: 'Проверяю файл…',
    importing: 'Добавляю компании…',
    summary: 'Строк с ИНН: {total}. Новых: {toAdd}. Уже есть или повторяются: {duplicates}.',
    errorLine: 'Строка {line}: {message}',
    fixAndRetry: 'Исправьте файл и выберите его снова.',
    nothingToAdd: 'Новых компаний в файле нет.',
    submit: 'Добавить компании ({n})',
    added: 'Добавлено компаний: {n}.',
    previewTitle: 'Первые компании',
  },
  retry: {
    action: 'Перезапустить ошибки',
    nothing: 'Перезапускать нечего.',
    noFailed: 'Упавших ячеек нет.',
    confirm: 'Ячеек с ошибкой на этой доске: {count}. Они будут заполнены заново, обогащения резервируются как при заполнении колонки.',
    done: 'Перезапущено: {queued}.',
    notRestarted: '«{name}» — {reason}',
    quota: 'не хватает обогащений',
    forbidden: 'нет доступа',
  },
  update: {
    available: 'Доступна версия {version}.',
    install: 'Установить',
    downloading: 'Загружаю обновление: {percent}%',
    preparing: 'Готовлю обновление…',
    ready: 'Обновление установлено.',
    restart: 'Перезапустить',
    failed: 'Не удалось обновить приложение: {error}',
    retry: 'Повторить',
    restartFailed: 'Не удалось перезапустить приложение: {error}',
  },
  access: {
    notFound: 'Серверу нужно обновление для проверки доступа к ассистенту. Напишите в поддержку.',
    invalid: 'Сервер вернул несовместимые данные доступа к ассистенту. Обновите приложение.',
    unreachable: 'Не удалось проверить доступ к ассистенту: сервер недоступен. Проверьте соединение.',
    available: 'Ассистент доступен',
    unavailable: 'Ассистент недоступен',
    denied: 'Доступа к ассистенту Kelpwing нет.',
    revoked: 'Доступ отозван.',
    notAvailable: 'Пока недоступно.',
  },
  download: {
    saved: 'Файл «{name}» сохранён.',
    failed: 'Файл «{name}» не сохранён: {error}',
  },
  tutorial: {
    title: 'Как начать',
    step: 'Шаг {n} из {total}',
    next: 'Дальше',
    back: 'Назад',
    done: 'Понятно',
    skip: 'Пропустить',
    s1title: 'Пространства',
    s1: 'Слева вверху — аккаунт и пространство. Доски и чаты живут в пространстве; командные пространства видны всей команде.',
    s2title: 'Доски',
    s2: 'Доска — таблица компаний. Создайте доску или откройте готовую: по строке на компанию, колонки заполняет обогащение.',
    s3title: 'Импорт',
    s3: 'Уже есть список ИНН? «Импорт CSV» у доски добавит компании, а повторы пропустит.',
    s4title: 'Ошибки заполнения',
    s4: 'Если часть ячеек не заполнилась, «Перезапустить ошибки» заполнит их заново.',
    s5title: 'Настройки',
    s5: 'Язык, тема и ассистент — в настройках (Ctrl+,). Подсказку можно открыть снова там же.',
    reopen: 'Показать подсказку',
  },
  errors: {
    unreachable: 'Сервер недоступен. Проверьте соединение.',
    invalid: 'Сервер ответил не так, как ожидалось. Обновите приложение или повторите позже.',
    unprocessable: 'Проверьте введённые данные: сервер их не принял.',
    forbidden: 'Для этого действия недостаточно прав. Обратитесь к владельцу или администратору команды.',
    quota: 'Не хватает обогащений или попыток для этого запуска. Проверьте лимиты тарифа.',
    conflict: 'Данные изменились. Обновите страницу и повторите действие.',
    gone: 'Приглашение больше недействительно.',
    notFound: 'Это больше недоступно: возможно, его удалили или у вас нет доступа.',
    unknown: 'Не удалось выполнить действие. Попробуйте ещё раз.',
    sessionExpired: 'Сессия истекла. Войдите в аккаунт заново.',
    invitation_mail_not_configured: 'Отправка приглашений по почте на сервере не настроена.',
    invitation_already_pending: 'Этому адресу уже отправлено приглашение.',
    invitation_rate_limited: 'Слишком много приглашений. Повторите позже.',
    dataset_version_conflict: 'Доску успели изменить. Обновите список и повторите.',
    dataset_has_active_form: 'К доске подключена действующая форма сайта: сначала отключите её.',
    dataset_has_form: 'К доске подключена форма сайта.',
    dataset_same_workspace: 'Доска уже в этом пространстве.',
    organization_has_members: 'В команде ещё есть участники.',
    organization_has_boards: 'В команде ещё есть доски.',
    organization_has_forms: 'В команде ещё есть формы сайта.',
    organization_has_chats: 'В команде ещё есть чаты.',
    workspace_last: 'Это последнее пространство аккаунта: его нельзя удалить.',
    workspace_has_boards: 'В пространстве есть доски: перенесите или удалите их.',
    workspace_has_forms: 'В пространстве есть формы сайта.',
    workspace_has_chats: 'В пространстве есть чаты.',
    workspace_has_profile: 'У пространства заполнен профиль клиента.',
    icp_missing: 'Сначала заполните профиль клиента.',
  },
  ...chatTexts.ru,
  ...tableTexts.ru,
  ...settingsTexts.ru,
  ...icpTexts.ru,
};

export type Messages = typeof ru;

type Shape<T> = { [K in keyof T]: T[K] extends string ? string : Shape<T[K]> };

const en: Shape<Messages> = {
  app: {
    title: 'Kelpwing',
    tagline: 'Lead generation: company search, enrichment, decision-maker contacts',
    staleBuild: 'The app has been updated, reload the page',
  },
  common: {
    loading: 'Loading…',
    retry: 'Retry',
    cancel: 'Cancel',
    save: 'Save',
    close: 'Close',
    ok: 'OK',
    back: 'Back',
    delete: 'Delete',
  },
  nav: {
    boards: 'Boards',
    client: 'Client',
    team: 'Team',
    settings: 'Settings',
    logout: 'Log out',
    account: 'Account',
    workspace: 'Workspace',
    language: 'Русский',
  },
  auth: {
    checking: 'Checking sign-in…',
    title: 'Sign in to Kelpwing',
    invitationTitle: 'Sign in to accept the team invitation',
    yandex: 'Sign in with Yandex',
    vk: 'Sign in with VK',
    waiting: 'Finish signing in in the browser that opened…',
    desktopOnly: 'Sign-in works in the Kelpwing desktop app.',
    timedOut: 'Sign-in did not finish within 5 minutes. Try again.',
    noTokens: 'The sign-in server returned no tokens. Try again.',
    failed: 'Could not sign in: {error}',
    keyringMissing: 'The system password store is unavailable: the sign-in lasts only until the window closes.',
    reopen: 'Open the sign-in page again',
    cancel: 'Cancel sign-in',
    unreachableTitle: 'The Kelpwing server is unreachable',
    unreachable: 'You are still signed in, but the server does not answer. Check the connection: the app tries again every 10 seconds.',
    otherAccount: 'Sign in to another account',
  },
  boards: {
    title: 'Boards',
    create: 'New board',
    createPrompt: 'Name of the new board',
    untitled: 'Untitled',
    empty: 'No boards yet. Create the first one.',
    open: 'Open',
    rename: 'Rename',
    renamePrompt: 'New board name',
    move: 'Move',
    movePrompt: 'Where to move the board',
    moveIn: 'Move here',
    moveInPrompt: 'Which board of the personal workspace to move here',
    delete: 'Delete',
    deleteConfirm: 'Delete the board “{name}”? This cannot be undone.',
    deleteTeamConfirm: 'Delete the board “{name}” for the whole team? This cannot be undone.',
    nameTooLong: 'The name is at most 200 characters.',
    nameRequired: 'Enter a name.',
    readOnly: 'View only',
    toList: 'All boards',
    formBoard: 'Website form board',
    noTargets: 'There is no other workspace to move to.',
  },
  ws: {
    create: 'New workspace',
    createPrompt: 'Workspace name',
    rename: 'Rename workspace',
    delete: 'Delete workspace',
    deleteConfirm: 'Delete the workspace “{name}”?',
    nameTooLong: 'The name is at most 120 characters.',
    none: 'No workspaces available.',
  },
  team: {
    usage: 'Team limits',
    platform: 'Enrichments: {remaining} of {limit}',
    model: 'Assistant: {percent}% left',
    createTeam: 'New team',
    createTeamPrompt: 'Team name',
    invitation: 'Invitation to the team “{name}”. Join?',
    joined: 'You joined “{name}”.',
  },
  notYet: {
    title: 'Coming soon',
    board: 'The lead table and the assistant of this board come in the next version.',
    client: 'The customer profile comes in the next version.',
    team: 'Team management comes in the next version.',
    settings: 'Settings come in the next version.',
  },
  settings: {
    title: 'Settings',
    theme: 'Theme',
    themeSystem: 'System',
    themeLight: 'Light',
    themeDark: 'Dark',
    language: 'Language',
  },
  dialog: {
    confirm: 'Confirm',
  },
  toast: {
    region: 'Notifications',
  },
  importCsv: {
    open: 'Import CSV',
    title: 'Import companies from CSV',
    hint: 'A UTF-8 CSV file with one column “inn”: one INN (10 or 12 digits) a line, up to 1000 companies and 1 MB.',
    choose: 'Choose file',
    sample: 'Download example',
    sampleSaved: 'CSV example saved.',
    sampleFailed: 'Could not save the CSV example. Try again.',
    wrongFile: 'Choose a CSV file of up to 1 MB.',
    checkFailed: 'Could not check the file. A UTF-8 CSV is needed. Check your connection and access to the board.',
    importFailed: 'Could not import the companies. Check your access to the board and try again: duplicates will not be added.',
    checking: 'Checking the file…',
    importing: 'Adding companies…',
    summary: 'Lines with an INN: {total}. New: {toAdd}. Already there or repeated: {duplicates}.',
    errorLine: 'Line {line}: {message}',
    fixAndRetry: 'Correct the file and choose it again.',
    nothingToAdd: 'The file has no new companies.',
    submit: 'Add companies ({n})',
    added: 'Companies added: {n}.',
    previewTitle: 'First companies',
  },
  retry: {
    action: 'Retry failed cells',
    nothing: 'Nothing to restart.',
    noFailed: 'No failed cells.',
    confirm: 'Failed cells on this board: {count}. They will be filled again; enrichments are reserved as when filling a column.',
    done: 'Restarted: {queued}.',
    notRestarted: '“{name}” — {reason}',
    quota: 'not enough enrichments',
    forbidden: 'no access',
  },
  update: {
    available: 'Version {version} is available.',
    install: 'Install',
    downloading: 'Downloading the update: {percent}%',
    preparing: 'Preparing the update…',
    ready: 'The update is installed.',
    restart: 'Restart',
    failed: 'Could not update the app: {error}',
    retry: 'Retry',
    restartFailed: 'Could not restart the app: {error}',
  },
  access: {
    notFound: 'The server needs an update to check assistant access. Contact support.',
    invalid: 'The server returned incompatible assistant access data. Update the app.',
    unreachable: 'Could not check assistant access: the server is unreachable. Check your connection.',
    available: 'Assistant available',
    unavailable: 'Assistant unavailable',
    denied: 'You have no access to the Kelpwing assistant.',
    revoked: 'Access revoked.',
    notAvailable: 'Not available yet.',
  },
  download: {
    saved: 'File “{name}” saved.',
    failed: 'File “{name}” not saved: {error}',
  },
  tutorial: {
    title: 'Getting started',
    step: 'Step {n} of {total}',
    next: 'Next',
    back: 'Back',
    done: 'Got it',
    skip: 'Skip',
    s1title: 'Workspaces',
    s1: 'Top left are the account and the workspace. Boards and chats live in a workspace; team workspaces are shared with the team.',
    s2title: 'Boards',
    s2: 'A board is a table of companies. Create a board or open one: a row per company, columns filled by enrichment.',
    s3title: 'Import',
    s3: 'Have a list of INNs? “Import CSV” on a board adds the companies and skips repeats.',
    s4title: 'Failed cells',
    s4: 'If some cells were not filled, “Retry failed cells” fills them again.',
    s5title: 'Settings',
    s5: 'Language, theme and the assistant are in the settings (Ctrl+,). This guide can be reopened there.',
    reopen: 'Show the guide',
  },
  errors: {
    unreachable: 'The server is unreachable. Check your connection.',
    invalid: 'The server answered unexpectedly. Update the app or try again later.',
    unprocessable: 'Check the data you entered: the server did not accept it.',
    forbidden: 'You lack the rights for this action. Ask the team owner or an administrator.',
    quota: 'Not enough enrichments or attempts for this run. Check your plan limits.',
    conflict: 'The data changed. Reload the page and repeat the action.',
    gone: 'The invitation is no longer valid.',
    notFound: 'This is no longer available: it may have been deleted, or you have no access.',
    unknown: 'The action failed. Try again.',
    sessionExpired: 'Your session expired. Sign in again.',
    invitation_mail_not_configured: 'Sending invitations by e-mail is not set up on the server.',
    invitation_already_pending: 'An invitation to this address is already pending.',
    invitation_rate_limited: 'Too many invitations. Try again later.',
    dataset_version_conflict: 'The board was changed meanwhile. Reload the list and try again.',
    dataset_has_active_form: 'An active website form is attached to the board: turn it off first.',
    dataset_has_form: 'A website form is attached to the board.',
    dataset_same_workspace: 'The board is already in this workspace.',
    organization_has_members: 'The team still has members.',
    organization_has_boards: 'The team still has boards.',
    organization_has_forms: 'The team still has website forms.',
    organization_has_chats: 'The team still has chats.',
    workspace_last: 'This is the account\'s last workspace: it cannot be deleted.',
    workspace_has_boards: 'The workspace has boards: move or delete them first.',
    workspace_has_forms: 'The workspace has website forms.',
    workspace_has_chats: 'The workspace has chats.',
    workspace_has_profile: 'The workspace has a customer profile.',
    icp_missing: 'Fill in the customer profile first.',
  },
  ...chatTexts.en,
  ...tableTexts.en,
  ...settingsTexts.en,
  ...icpTexts.en,
};

export type Locale = 'ru' | 'en';
export const catalogue: Record<Locale, Shape<Messages>> = { ru, en };

type Leaves<T, P extends string = ''> = {
  [K in keyof T & string]: T[K] extends string ? `${P}${K}` : Leaves<T[K], `${P}${K}.`>;
}[keyof T & string];

export type MessageKey = Leaves<Messages>;

/**
 * The text of a dotted key ("boards.title") in a language with its {name} places filled; the key
 * itself when missing.
 */
export function translate(locale: Locale, key: MessageKey, vars: Record<string, string | number> = {}): string {
  let node: unknown = catalogue[locale];
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object') return key;
    node = (node as Record<string, unknown>)[part];
  }
  if (typeof node !== 'string') return key;
  return node.replace(/\{(\w+)\}/g, (m, name: string) => (name in vars ? String(vars[name]) : m));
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
