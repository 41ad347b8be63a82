import { describe, expect, it } from 'vitest';
import { filePath, previewLinks, renderMarkdown } from './markdown';

const id22 = 'A'.repeat(11) + '0123456789a';

describe('renderMarkdown', () => {
  it.each([
    ['raw HTML is text, never markup', '<script>alert(1)</script><b>x</b>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;</p>\n'],
    ['single line breaks are kept', 'одна\nдве', '<p>одна<br>\nдве</p>\n'],
    ['bare links are linked', 'см. https://kelp.example/a', '<p>см. <a href="https://kelp.example/a">https://kelp.example/a</a></p>\n'],
    ['javascript: links stay text', '[x](javascript:alert(1))', '<p>[x](javascript:alert(1))</p>\n'],
    ['open markers go with their white space', 'Открываю @@open:Telegram@@ \n канал', '<p>Открываю канал</p>\n'],
    ['emphasis and lists', '**жирный**\n\n- a\n- b', '<p><strong>жирный</strong></p>\n<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n'],
  ])('%s', (_name, text, html) => {
    expect(renderMarkdown(text)).toBe(html);
  });

  it('gives the action look to profile links and form previews only', () => {
    const html = renderMarkdown(
      `[профиль](/w/ws_1/client) [ассистент](/w/ws_1/client/assistant) [доска](/w/ws_1/boards/b) https://f.example/p/prv_${id22} https://f.example/p/prv_${id22}x`,
    );
    expect(html.match(/class="chat-action"/g)).toHaveLength(3);
    expect(html).toContain('<a href="/w/ws_1/boards/b">доска</a>');
  });

  it('renders an answer of 200,000 characters', () => {
    const text = 'строка ответа с **разметкой**\n'.repeat(7000);
    expect(text.length).toBeGreaterThan(200_000);
    expect(renderMarkdown(text).match(/<strong>/g)).toHaveLength(7000);
  });
});

describe('previewLinks', () => {
  it('takes up to 3 distinct preview links in order, without trailing punctuation', () => {
    const link = (c: string) => `https://f.example/p/prv_${c.repeat(22)}`;
    const text = `${link('a')}, ${link('a')}. ${link('b')} http://x.example/p/prv_short ${link('c')}; ${link('d')}`;
    expect(previewLinks(text)).toEqual([link('a'), link('b'), link('c')]);
    expect(previewLinks('ftp://f.example/p/prv_' + id22)).toEqual([]);
  });
});

describe('filePath', () => {
  it.each([
    ['Сохранено в C:\\Users\\Иван\\Мои документы\\лиды.xlsx, откройте', 'C:\\Users\\Иван\\Мои документы\\лиды.xlsx'],
    ['Файл: /home/ivan/out/leads.CSV.', '/home/ivan/out/leads.CSV'],
    ['(«/tmp/a.xls»)', '/tmp/a.xls'],
    ['ссылка https://x.example/files/a.csv не файл', null],
    ['относительный out/a.csv не годится', null],
    ['/tmp/a.csvx не таблица', null],
    ['D:' + '\\x'.repeat(50_000), null],
  ])('%s', (text, want) => {
    expect(filePath(text)).toBe(want);
  });
});
