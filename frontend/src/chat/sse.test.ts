import { describe, expect, it } from 'vitest';
import { MAX_LINE, SseParser } from './sse';

// Feeds the text in pieces of every size from 1 up, so a line or an event split anywhere reads the same.
function readAll(text: string, piece: number) {
  const p = new SseParser();
  const out = [];
  for (let i = 0; i < text.length; i += piece) out.push(...p.push(text.slice(i, i + piece)));
  return out;
}

describe('SseParser', () => {
  it.each([
    ['LF', 'id: 1\ndata: {"a":1}\n\n', [{ id: '1', data: '{"a":1}' }]],
    ['CRLF', 'id: 1\r\ndata: {"a":1}\r\n\r\n', [{ id: '1', data: '{"a":1}' }]],
    ['data: without a blank', 'data:x\n\n', [{ id: '', data: 'x' }]],
    ['only one blank removed', 'data:  two\n\n', [{ id: '', data: ' two' }]],
    ['multi-line data joined by \\n', 'data: a\ndata: b\ndata:\n\n', [{ id: '', data: 'a\nb\n' }]],
    ['the id stays until replaced', 'id: 7\ndata: a\n\ndata: b\n\nid:  8 \ndata: c\n\n', [
      { id: '7', data: 'a' }, { id: '7', data: 'b' }, { id: '8', data: 'c' },
    ]],
    ['comments, event and retry lines ignored, no data no event', ': ping\n\nevent: x\nretry: 5\n\ndata: y\n\n', [{ id: '', data: 'y' }]],
    ['a half event at the end is not delivered', 'data: a\n\ndata: b', [{ id: '', data: 'a' }]],
  ])('%s', (_name, text, want) => {
    for (const piece of [1, 2, 3, 7, text.length]) expect(readAll(text, piece)).toEqual(want);
  });

  it('keeps the last id for a reconnect and drops a line past the bound up to its end', () => {
    const p = new SseParser();
    expect(p.push('id: 41\ndata: a\n\nid: 42\ndata: half')).toEqual([{ id: '41', data: 'a' }]);
    // The cut event's id does not count: a reconnect must get that event again.
    expect(p.lastId).toBe('41');
    p.push('\n\nid: 42\n');
    p.push('data: ' + 'x'.repeat(MAX_LINE));
    p.push('y'.repeat(1000));
    expect(p.push('\ndata: ok\n\n')).toEqual([{ id: '42', data: 'ok' }]);
    expect(p.lastId).toBe('42');
    p.push('id: 43\ndata: cut');
    p.end();
    expect(p.lastId).toBe('42');
  });
});
