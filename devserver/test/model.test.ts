// The official openai client reads both streamed APIs of the scripted model.
import OpenAI from 'openai';
import { describe, expect, it } from 'vitest';
import { runScript } from '../src/model/script.ts';
import { serve, TOKEN } from './helpers.ts';

const srv = serve();

const tools = ['read_board', 'add_column', 'search_companies'].map((name) => ({
  type: 'function' as const,
  function: { name, description: name, parameters: { type: 'object', properties: {} } },
}));

describe('scripted model', () => {
  it.each([
    ['/call read_board {"dataset_id":"ds_1"}', ['read_board'], { dataset_id: 'ds_1' }],
    ['найди пекарни в Казани', ['search_companies'], { query: 'пекарни в Казани' }],
    ['добавь колонку с выручкой', ['add_column'], { operation_key: 'revenue' }],
  ])('turns %j into tool calls', (text, names, args) => {
    const reply = runScript([{ role: 'user', text }], ['read_board', 'add_column', 'search_companies']);
    expect(reply.calls.map((c) => c.name)).toEqual(names);
    expect(reply.calls[0].args).toEqual(args);
  });

  it('plans steps with /then and summarises the results at the end', () => {
    const text = '/call a {}\n/call b {"x":1}\n/then\n/call c';
    const first = runScript([{ role: 'user', text }], []);
    expect(first.calls.map((c) => c.name)).toEqual(['a', 'b']);
    const after = [
      { role: 'user' as const, text },
      { role: 'assistant' as const, text: '', calls: [{ id: '1', name: 'a', args: '{}' }, { id: '2', name: 'b', args: '{}' }] },
      { role: 'tool' as const, text: '', results: [{ callId: '1', output: 'A' }, { callId: '2', output: 'B' }] },
    ];
    expect(runScript(after, []).calls.map((c) => c.name)).toEqual(['c']);
    const done = runScript([...after,
      { role: 'assistant', text: '', calls: [{ id: '3', name: 'c', args: '{}' }] },
      { role: 'tool', text: '', results: [{ callId: '3', output: 'C' }] }], []);
    expect(done.calls).toEqual([]);
    expect(done.text).toContain('c: C');
  });

  it('answers plain text without tools', () => {
    const reply = runScript([{ role: 'user', text: 'привет' }], []);
    expect(reply.calls).toEqual([]);
    expect(reply.text).toContain('«привет»');
  });
});

describe.each([
  ['the model proxy', '/llm/v1', TOKEN],
  ['the provider', '/provider/v1', 'sk-dev-provider'],
])('%s', (_name, base, key) => {
  const client = () => new OpenAI({ baseURL: `${srv.url}${base}`, apiKey: key, maxRetries: 0 });

  it('streams chat completions with several tool calls in one step, usage last and [DONE]', async () => {
    const stream = client().chat.completions.stream({
      model: 'kelpwing-script',
      messages: [{ role: 'user', content: '/call read_board {"dataset_id":"ds_1"}\n/call add_column {"operation_key":"site"}' }],
      tools,
      stream_options: { include_usage: true },
    });
    const final = await stream.finalChatCompletion();
    const calls = final.choices[0].message.tool_calls ?? [];
    expect(final.choices[0].finish_reason).toBe('tool_calls');
    expect(calls.map((c) => c.type === 'function' && c.function.name)).toEqual(['read_board', 'add_column']);
    expect(calls.map((c) => c.type === 'function' && JSON.parse(c.function.arguments))).toEqual([{ dataset_id: 'ds_1' }, { operation_key: 'site' }]);
    expect(final.usage?.total_tokens).toBeGreaterThan(0);

    const raw = await (await fetch(`${srv.url}${base}/chat/completions`, {
      method: 'POST',
      headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'kelpwing-script', stream: true, messages: [{ role: 'user', content: 'привет' }] }),
    })).text();
    const data = raw.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6));
    expect(data.at(-1)).toBe('[DONE]');
    expect(JSON.parse(data.at(-2)!).usage.completion_tokens).toBeGreaterThan(0);
  });

  it('continues after tool results with a text answer', async () => {
    const final = await client().chat.completions.create({
      model: 'kelpwing-script',
      messages: [
        { role: 'user', content: '/call read_board {}' },
        { role: 'assistant', content: null, tool_calls: [{ id: 'c1', type: 'function', function: { name: 'read_board', arguments: '{}' } }] },
        { role: 'tool', tool_call_id: 'c1', content: 'доска: 50 компаний' },
      ],
      tools,
    });
    expect(final.choices[0].message.content).toContain('read_board: доска: 50 компаний');
    expect(final.usage?.prompt_tokens).toBeGreaterThan(0);
  });

  it('streams Responses with text, function calls and usage in response.completed', async () => {
    const stream = client().responses.stream({
      model: 'kelpwing-script-responses',
      input: [{ role: 'user', content: '/call read_board {}\n/call search_companies {"query":"хлеб"}' }],
      tools: tools.map((t) => ({ type: 'function' as const, name: t.function.name, parameters: t.function.parameters, strict: false })),
    });
    const types = new Set<string>();
    stream.on('event', (e) => types.add(e.type));
    const final = await stream.finalResponse();
    const calls = final.output.filter((o) => o.type === 'function_call');
    expect(calls.map((c) => c.type === 'function_call' && [c.name, JSON.parse(c.arguments)])).toEqual([
      ['read_board', {}], ['search_companies', { query: 'хлеб' }],
    ]);
    expect(types).toContain('response.function_call_arguments.delta');
    expect(final.usage?.output_tokens).toBeGreaterThan(0);

    const text = await client().responses.create({
      model: 'kelpwing-script-responses',
      instructions: 'Будь краток.',
      input: [
        { role: 'user', content: '/call read_board {}' },
        { type: 'function_call', call_id: 'c1', name: 'read_board', arguments: '{}' },
        { type: 'function_call_output', call_id: 'c1', output: '3 строки' },
      ],
    });
    expect(text.output_text).toContain('read_board: 3 строки');
  });

  it('refuses an unknown model the way the API does', async () => {
    await expect(client().chat.completions.create({ model: 'gpt-9', messages: [{ role: 'user', content: 'x' }] }))
      .rejects.toMatchObject({ status: 404, code: 'model_not_found' });
  });
});

it('the provider wants the user key; the proxy wants the Kelpwing token', async () => {
  const provider = new OpenAI({ baseURL: `${srv.url}/provider/v1`, apiKey: TOKEN, maxRetries: 0 });
  await expect(provider.models.list()).rejects.toMatchObject({ status: 401, code: 'invalid_api_key' });
  const proxy = new OpenAI({ baseURL: `${srv.url}/llm/v1`, apiKey: 'sk-dev-provider', maxRetries: 0 });
  await expect(proxy.models.list()).rejects.toMatchObject({ status: 401 });
});

it('a stream cut by a fault rule ends the client with an error', async () => {
  await srv.call('POST', '/admin/faults', { path: '/llm/v1/chat/completions', action: 'cut', after_events: 2 });
  const client = new OpenAI({ baseURL: `${srv.url}/llm/v1`, apiKey: TOKEN, maxRetries: 0 });
  const stream = client.chat.completions.stream({ model: 'kelpwing-script', messages: [{ role: 'user', content: 'привет, расскажи о себе подробно' }] });
  await expect(stream.finalChatCompletion()).rejects.toThrow();
});
