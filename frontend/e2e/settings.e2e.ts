// The settings screen in Debian's chromium against the stand-in server: the interface, the
// assistant (models, efforts, the external programs, the own key and its route check) and the
// connections (VK token, Claude Code and Codex, connected applications).
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { agentLinkService, agentMachine, chatAgentsService, type AcpMachine } from './agentlink';
import { admin, useSuite } from './harness';

const VK_APP = '51234567';
const s = useSuite({ beforeAll, afterAll, beforeEach, afterEach }, { vkClientId: VK_APP });

let seededApps: unknown[] = [];
beforeAll(async () => {
  const res = await fetch(`${s.api.url}/auth/connected-apps`, { headers: { authorization: 'Bearer dev-token' } });
  seededApps = await res.json();
});
afterEach(async () => {
  await admin(s.api.url, '/admin/connected-apps', { apps: seededApps });
});

/** Opens a path signed in with the demo token, without passing through a workspace screen. */
async function openSignedIn(path: string) {
  s.desktop.credentials.set('kelpwing.auth_tokens', JSON.stringify({ access: 'dev-token', refresh: '', expiresAt: 0 }));
  await s.page.goto(s.ui.url + path);
  await s.page.getByTestId('settings-page').waitFor();
}

/** Picks an option of one of the screen's selects. */
async function choose(label: string, option: string) {
  await s.page.getByRole('combobox', { name: label }).click();
  await s.page.getByRole('option', { name: option, exact: true }).click();
}

const stored = () => s.page.evaluate(() => JSON.parse(localStorage.getItem('kelpwing.settings') ?? '{}'));
const allStorage = () => s.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));

describe('interface', () => {
  it('offers only the interface when signed out', async () => {
    await s.page.goto(`${s.ui.url}/settings/connections`);
    await s.page.getByTestId('settings-interface').waitFor();
    expect(await s.page.getByRole('navigation', { name: 'Разделы настроек' }).getByRole('link').allTextContents()).toEqual(['Интерфейс']);
    await s.page.getByRole('button', { name: '← Вернуться к работе' }).click();
    await s.page.getByTestId('login-screen').waitFor();
  });

  it('reads an unknown section as the interface, applies theme and language at once, and goes back to work', async () => {
    await s.page.goto(s.ui.url);
    await s.page.getByRole('button', { name: 'Войти через Яндекс' }).click();
    await s.page.getByTestId('boards-page').waitFor();
    await s.page.getByRole('button', { name: 'Настройки' }).click();
    await s.page.getByTestId('settings-interface').waitFor();
    await s.page.goto(`${s.ui.url}/settings/nope`);
    await s.page.getByTestId('settings-interface').waitFor();
    expect(await s.page.getByRole('navigation', { name: 'Разделы настроек' }).getByRole('link').allTextContents()).toEqual([
      'Интерфейс', 'Ассистент', 'Подключения',
    ]);

    await choose('Тема', 'Тёмная');
    expect(await s.page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    await choose('Язык', 'English');
    await s.page.getByRole('heading', { name: 'Interface' }).waitFor();
    expect(await s.page.evaluate(() => [localStorage.getItem('kelpwing.theme'), localStorage.getItem('kelpwing.locale')])).toEqual(['dark', 'en']);
    await choose('Language', 'Русский');

    await s.page.getByRole('link', { name: 'Подключения' }).click();
    await expect.poll(() => new URL(s.page.url()).pathname).toBe('/settings/connections');
    await s.page.getByRole('button', { name: '← Вернуться к работе' }).click();
    await expect.poll(() => new URL(s.page.url()).pathname).toBe('/w/ws_demo');
  });
});

describe('assistant', () => {
  it('offers the models of the access record and resets the effort when the new model lacks it', async () => {
    await openSignedIn('/settings/assistant');
    await s.page.getByRole('combobox', { name: 'Модель ассистента' }).waitFor();
    expect(await s.page.getByRole('combobox', { name: 'Глубина рассуждений' }).count()).toBe(0);
    await choose('Модель ассистента', 'kelpwing-script-responses');
    await s.page.getByRole('combobox', { name: 'Глубина рассуждений' }).click();
    // (the chosen option carries a check mark)
    const options = (await s.page.getByRole('option').allTextContents()).map((o) => o.replace('✓', ''));
    expect(options).toEqual(['По умолчанию', 'low', 'medium', 'high']);
    await s.page.getByRole('option', { name: 'high' }).click();
    await expect.poll(stored).toMatchObject({ model: 'kelpwing-script-responses', reasoningEffort: 'high' });

    await choose('Модель ассистента', 'kelpwing-script');
    await expect.poll(stored).toMatchObject({ model: 'kelpwing-script', reasoningEffort: '' });
    expect(await s.page.getByRole('combobox', { name: 'Глубина рассуждений' }).count()).toBe(0);

    await s.page.getByRole('textbox', { name: 'Дополнительные инструкции' }).fill('Отвечай кратко.');
    await expect.poll(stored).toMatchObject({ systemInstructions: 'Отвечай кратко.' });
    expect(s.sent.filter((r) => r === 'GET /llm/access').length).toBeGreaterThan(0);
  });

  it('in "acp" mode hides the model and the own key, lists the programs and installs one at a time', async () => {
    const acp: AcpMachine = {
      agents: { claude: { path: '/usr/local/bin/claude-agent-acp' }, codex: { installable: true } },
      installError: 'npm install -g @agentclientprotocol/codex-acp: exit status 1',
      installMs: 300,
      calls: [],
    };
    s.desktop.services = { ChatService: chatAgentsService(acp) };
    await openSignedIn('/settings/assistant');
    await s.page.getByRole('radio', { name: 'Своя модель по своему ключу (BYOK)' }).check();
    await s.page.getByTestId('byok-panel').waitFor();
    // In server mode the programs are not asked for.
    expect(acp.calls).toEqual([]);

    await s.page.getByRole('radio', { name: 'Внешняя программа через ACP: Claude Code, Codex' }).check();
    await s.page.getByTestId('acp-codex').waitFor();
    expect(await s.page.getByTestId('byok-panel').count()).toBe(0);
    expect(await s.page.getByRole('combobox', { name: 'Модель ассистента' }).count()).toBe(0);
    expect(await s.page.getByTestId('acp-claude').textContent()).toContain('/usr/local/bin/claude-agent-acp');
    expect(await s.page.getByTestId('acp-claude').getByRole('button').count()).toBe(0);
    await choose('Программа', 'Codex');
    await expect.poll(stored).toMatchObject({ chatMode: 'acp', acpAgent: 'codex' });

    const install = s.page.getByTestId('acp-codex').getByRole('button', { name: 'Установить' });
    await install.dblclick();
    await expect.poll(() => s.page.getByRole('alert').textContent()).toBe('npm install -g @agentclientprotocol/codex-acp: exit status 1');
    await s.page.getByTestId('acp-codex').getByRole('button', { name: 'Установить' }).click();
    await expect.poll(() => s.page.getByTestId('acp-codex').textContent()).toContain('/home/demo/.npm-global/bin/codex-acp');
    expect(acp.calls.filter((c) => c.method === 'InstallAgent')).toHaveLength(2);
    expect(await s.page.getByTestId('acp-codex').getByRole('button').count()).toBe(0);
  });

  it('checks the own-key route with the server and keeps the key and the proxy password out of storage', async () => {
    await openSignedIn('/settings/assistant');
    await s.page.getByRole('radio', { name: 'Своя модель по своему ключу (BYOK)' }).check();
    const panel = s.page.getByTestId('byok-panel');
    const check = panel.getByRole('button', { name: 'Проверить' });
    expect(await check.isDisabled()).toBe(true);
    const result = () => panel.getByTestId('byok-result').textContent();

    await panel.getByLabel('Ключ API').fill('sk-not-the-providers');
    await check.click();
    await expect.poll(result).toBe('Проверка не прошла: провайдер не принял ключ (401 invalid_api_key)');

    await panel.getByLabel('Ключ API').fill('sk-dev-provider');
    await panel.getByLabel('Адрес gateway').fill('http://gw.example.com/v1');
    await check.click();
    await expect.poll(result).toBe('Проверьте gateway и прокси: разрешены только публичные адреса, gateway — HTTPS, без учётных данных в URL.');

    await panel.getByLabel('Логин прокси').fill('a:b');
    await check.click();
    await expect.poll(result).toBe('Логин прокси не должен содержать двоеточие.');

    await panel.getByLabel('Адрес gateway').fill('https://gw.example.com/v1');
    // Credentials typed into the proxy address move to the fields for this window.
    await panel.getByLabel('Логин прокси').fill('');
    await panel.getByLabel('Прокси', { exact: true }).fill('socks5://ivan:proxy-secret-77@203.0.114.7:1080');
    await panel.getByLabel('Прокси', { exact: true }).blur();
    await panel.getByText('Логин и пароль из адреса прокси перенесены в поля ниже: в адресе они не хранятся.').waitFor();
    expect(await panel.getByLabel('Прокси', { exact: true }).inputValue()).toBe('socks5://203.0.114.7:1080');
    expect(await panel.getByLabel('Логин прокси').inputValue()).toBe('ivan');
    expect(await panel.getByLabel('Пароль прокси').inputValue()).toBe('proxy-secret-77');
    await check.click();
    await expect.poll(result).toBe('Соединение и ключ проверены.');

    await expect.poll(stored).toMatchObject({ llmMode: 'byok', byokGateway: 'https://gw.example.com/v1', byokProxy: 'socks5://203.0.114.7:1080' });
    const everywhere = (await allStorage()) + JSON.stringify([...s.desktop.credentials]);
    for (const secret of ['sk-dev-provider', 'proxy-secret-77', 'ivan']) expect(everywhere).not.toContain(secret);
    expect(s.sent.filter((r) => r.includes('sk-dev-provider') || r.includes('proxy-secret'))).toEqual([]);

    await panel.getByRole('button', { name: 'Забыть ключ и пароль' }).click();
    expect(await panel.getByLabel('Ключ API').inputValue()).toBe('');
    expect(await panel.getByLabel('Пароль прокси').inputValue()).toBe('');
    expect(await check.isDisabled()).toBe(true);
    expect(await panel.getByLabel('Адрес gateway').inputValue()).toBe('https://gw.example.com/v1');
  });
});

describe('connections', () => {
  it('takes the VK token from the VK login into the credential store, and says when VK gave none', async () => {
    const vkCalls: string[] = [];
    let answer: Record<string, string> = { access_token: 'vk1.a.user-token', expires_in: '0', user_id: '42' };
    s.desktop.services = {
      ShellService: {
        LoginVK: async (id) => {
          vkCalls.push(`LoginVK ${id}`);
          await new Promise((r) => setTimeout(r, 200));
          return answer;
        },
        CloseVKLogin: () => void vkCalls.push('CloseVKLogin'),
      },
      AgentLinkService: agentLinkService(agentMachine(), s.emit),
    };
    await openSignedIn('/settings/connections');
    const vk = s.page.getByTestId('vk-token');
    await vk.getByRole('button', { name: 'Войти через VK' }).click();
    await vk.getByRole('button', { name: 'Открываю VK…' }).waitFor();
    await expect.poll(() => vk.getByLabel('Токен доступа VK').inputValue()).toBe('vk1.a.user-token');
    expect(vkCalls).toEqual([`LoginVK ${VK_APP}`, 'CloseVKLogin']);
    await expect.poll(() => s.desktop.credentials.get('kelpwing.settings.vkAccessToken')).toBe('vk1.a.user-token');
    expect(await allStorage()).not.toContain('vk1.a.user-token');

    answer = { access_token: '', expires_in: '', user_id: '' };
    await vk.getByRole('button', { name: 'Войти через VK' }).click();
    await expect.poll(() => vk.getByRole('alert').textContent()).toBe('VK не вернул токен');
    expect(vkCalls.at(-1)).toBe('CloseVKLogin');
    expect(await vk.getByLabel('Токен доступа VK').inputValue()).toBe('vk1.a.user-token');
  });

  it('connects Codex once for two clicks, with the personal workspace, and follows the grelkin check', async () => {
    const m = agentMachine({ cli: { codex: '/usr/bin/codex' }, server: { codex: true } });
    s.desktop.services = { AgentLinkService: agentLinkService(m, s.emit) };
    await openSignedIn('/settings/connections');
    const claude = s.page.getByTestId('agent-claude');
    const codex = s.page.getByTestId('agent-codex');
    await expect.poll(() => claude.getByTestId('agent-row-text').textContent()).toBe('Claude Code не найден на этом компьютере.');
    expect(await claude.getByRole('button', { name: 'Подключить' }).isDisabled()).toBe(true);
    expect(await codex.getByTestId('agent-row-text').textContent()).toBe('Не хватает: grelkin, скилл kelpwing.');
    expect(await s.page.getByTestId('grelkin-line').textContent()).toBe('grelkin v0.3.2.');

    await codex.getByRole('button', { name: 'Подключить' }).dblclick();
    await s.page.getByText('Codex откроет браузер для входа в Kelpwing: подтвердите вход там.').waitFor();
    const outcome = s.page.getByTestId('connect-outcome');
    await outcome.getByText('Если Codex не открыл вход сам, выполните codex mcp login kelpwing.').waitFor();
    expect(await outcome.getByRole('listitem').allTextContents()).toEqual([
      'Сервер kelpwing уже подключён.',
      'grelkin v0.4.0 уже установлен: /home/demo/.kelpwing/bin/grelkin.',
      'Добавлен сервер grelkin (/home/demo/.kelpwing/bin/grelkin mcp).',
      'Скилл kelpwing установлен в /home/demo/.agents/skills.',
    ]);
    const connects = m.calls.filter((c) => c.method === 'ConnectAgent');
    expect(connects).toEqual([{ method: 'ConnectAgent', args: ['codex', s.api.url, 'dev-token', 'ws_demo'] }]);
    await expect.poll(() => codex.getByTestId('agent-row-text').textContent()).toBe('Всё подключено.');
    await codex.getByRole('button', { name: 'Обновить' }).waitFor();

    // The check the connection started: "checking" on its first event, the update on its last.
    await expect.poll(() => s.page.getByTestId('grelkin-line').textContent()).toBe('grelkin обновлён до v0.4.0.');
    expect(m.syncs).toBe(1);
  });

  it('starts no connection when the accounts for the workspace cannot be read', async () => {
    const m = agentMachine({ cli: { claude: '/usr/bin/claude' } });
    s.desktop.services = { AgentLinkService: agentLinkService(m, s.emit) };
    await openSignedIn('/settings/connections');
    await admin(s.api.url, '/admin/faults', { path: '/accounts', method: 'GET', action: 'status', status: 503, count: 5 });
    await s.page.getByTestId('agent-claude').getByRole('button', { name: 'Подключить' }).click();
    await expect.poll(() => s.page.getByTestId('connect-outcome').getByRole('alert').textContent()).toBe(
      'Не удалось выполнить действие. Попробуйте ещё раз.',
    );
    expect(m.calls.filter((c) => c.method === 'ConnectAgent')).toEqual([]);
  });

  it('shows a failed grelkin update with a retry that runs one check', async () => {
    const m = agentMachine({ nextSync: { installed: true, version: 'v0.3.2', updated_from: '', error: 'скачать grelkin не удалось: нет сети' } });
    s.desktop.services = { AgentLinkService: agentLinkService(m, s.emit) };
    await openSignedIn('/settings/connections');
    const line = s.page.getByTestId('grelkin-line');
    await line.waitFor();
    // A check started elsewhere (the program's start) reaches the line through the event.
    (s.desktop.services.AgentLinkService.RetryGrelkin as () => void)();
    await expect.poll(() => line.textContent()).toContain('Проверяем версию grelkin…');
    await expect.poll(() => line.textContent()).toBe('Не удалось обновить grelkin. Программы пока работают со старой версией.Повторить');
    m.nextSync = { installed: true, version: 'v0.4.0', updated_from: 'v0.3.2' };
    await line.getByRole('button', { name: 'Повторить' }).click();
    await expect.poll(() => line.textContent()).toBe('grelkin обновлён до v0.4.0.');
    expect(m.syncs).toBe(2);
  });

  it('lists the connected applications and disconnects one after the confirmation', async () => {
    s.desktop.services = { AgentLinkService: agentLinkService(agentMachine(), s.emit) };
    await openSignedIn('/settings/connections');
    const apps = s.page.getByTestId('connected-app');
    await expect.poll(() => apps.getByTestId('app-name').allTextContents()).toEqual([
      'Claude (claude.ai)', 'Codex CLI', 'Приложение без названия',
    ]);
    expect(await apps.getByTestId('app-workspace').allTextContents()).toEqual(['Весь аккаунт и команды', 'Продажи', 'Личное']);
    expect(await apps.getByTestId('app-scopes').allTextContents()).toEqual(['Чтение, Изменение', 'Чтение', 'Чтение, Изменение, offline_access']);

    await admin(s.api.url, '/admin/faults', { path: '/auth/connected-apps/*', method: 'DELETE', action: 'status', status: 500, count: 1 });
    await apps.first().getByRole('button', { name: 'Отключить' }).click();
    const dialog = s.page.getByRole('alertdialog', { name: 'Отключить «Claude (claude.ai)»?' });
    await dialog.getByText('Приложение потеряет доступ к аккаунту везде', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Отключить' }).click();
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('Не удалось отключить приложение. Попробуйте ещё раз.');
    await dialog.getByRole('button', { name: 'Отключить' }).click();
    await expect.poll(() => apps.getByTestId('app-name').allTextContents()).toEqual(['Codex CLI', 'Приложение без названия']);
    expect(await dialog.count()).toBe(0);
    expect(s.sent.filter((r) => r.startsWith('DELETE'))).toEqual([
      'DELETE /auth/connected-apps/https%3A%2F%2Fclaude.ai%2Foauth%2Fmcp-oauth-client-metadata',
      'DELETE /auth/connected-apps/https%3A%2F%2Fclaude.ai%2Foauth%2Fmcp-oauth-client-metadata',
    ]);
  });

  it('links an empty list to the documentation, and says when the server is unreachable', async () => {
    s.desktop.services = { AgentLinkService: agentLinkService(agentMachine(), s.emit) };
    await admin(s.api.url, '/admin/connected-apps', { apps: [] });
    await openSignedIn('/settings/connections');
    const empty = s.page.getByTestId('connected-apps-empty');
    await empty.getByText('Подключённых приложений нет.').waitFor();
    await empty.getByRole('button', { name: 'Как подключить приложение' }).click();
    await expect.poll(() => s.desktop.opened).toEqual(['https://kelpwing.ru/docs/connected-apps']);

    await s.page.route('**/auth/connected-apps', (r) => r.abort());
    await s.page.reload();
    await expect.poll(() => s.page.getByTestId('connected-apps').getByRole('alert').textContent()).toBe(
      'Сервер недоступен. Проверьте подключение и попробуйте ещё раз.',
    );
  });
});
