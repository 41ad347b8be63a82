// The lead table under a large board in Debian's chromium against the stand-in server. Run
// through bench/table.sh; prints each figure beside its reference and "row:" lines for all.sh.
//  1. First page: from the end of the board's answer (resource timing) to the first frame with
//     the grid's rows on screen, beside JSON.parse of the same payload in the same page (aim: 3×).
//  2. A filter change (text contains) and a sort (a text column, Russian collation): from the
//     click to the next frame with the new rows, beside the same JSON.parse (aim: 1× each).
//  3. Live changes: RATE cell events a second for SECONDS seconds through the board's stream;
//     frames over 50 ms while they arrive (aim: none) and the lag of the last change on screen.
//  4. Memory: the page's JavaScript heap after a collection, with the board shown, less the same
//     before it was opened, beside the payload's size (aim: 4× at most).
import { admin, installDesktop, launch, serveUI, startDevserver } from '../frontend/e2e/harness.ts';

const ROWS = Number(process.env.ROWS ?? 10_000);
const RATE = Number(process.env.RATE ?? 2000);
const SECONDS = Number(process.env.SECONDS ?? 10);
const REPEAT = 5;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f = (n: number) => n.toFixed(1);
const row = (work: string, ours: string, ref: string, ratio: string, peak = '-') => console.log(['row:', work, ours, ref, ratio, peak].join('\t'));

const api = await startDevserver();
const ui = await serveUI(api.url);
const browser = await launch();
try {
  const made = await admin<{ id: string }>(api.url, '/admin/datasets/generate', { rows: ROWS, extra_columns: 18, name: 'Бенчмарк' });
  const boardUrl = `${api.url}/datasets/${made.id}`;
  const page = await browser.newPage({ locale: 'ru-RU', viewport: { width: 1600, height: 1000 } });
  await page.addInitScript('window.__name = (f) => f;');
  const desktop = await installDesktop(page, { credentials: new Map(), opened: [], play: async (u) => void (await fetch(u)) });
  const cdp = await page.context().newCDPSession(page);
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  await page.goto(ui.url);
  await page.getByRole('button', { name: 'Войти через Яндекс' }).click();
  await page.getByTestId('boards-page').waitFor();
  const heapBefore = await heap();

  // 1. The first page. The page watches for the grid's first row and notes the frame after it.
  await page.evaluate(() => {
    const w = window as unknown as { __painted?: number };
    const seen = new MutationObserver(() => {
      if (document.querySelector('[data-testid="lead-grid"] tbody tr')) {
        seen.disconnect();
        requestAnimationFrame(() => setTimeout(() => (w.__painted = performance.now()), 0));
      }
    });
    seen.observe(document.body, { childList: true, subtree: true });
  });
  // The app routes on popstate: navigate within the page so the watcher above stays.
  await page.evaluate((id) => {
    history.pushState(null, '', `/w/ws_demo/boards/${id}`);
    dispatchEvent(new PopStateEvent('popstate'));
  }, made.id);
  await page.waitForFunction(() => (window as unknown as { __painted?: number }).__painted !== undefined, null, { timeout: 120_000 });
  const first = await page.evaluate((url) => {
    const entry = performance.getEntriesByType('resource').filter((e) => e.name === url).pop() as PerformanceResourceTiming;
    return { answered: entry.responseEnd, painted: (window as unknown as { __painted: number }).__painted, bytes: entry.decodedBodySize || entry.transferSize };
  }, boardUrl);
  const parse = await page.evaluate(
    async ([url, n]) => {
      const text = await (await fetch(url as string, { headers: { authorization: 'Bearer dev-token' } })).text();
      const times: number[] = [];
      for (let i = 0; i < (n as number); i++) {
        const t0 = performance.now();
        JSON.parse(text);
        times.push(performance.now() - t0);
      }
      return { times: times.sort((a, b) => a - b), bytes: new TextEncoder().encode(text).length };
    },
    [boardUrl, REPEAT] as const,
  );
  const parseMs = parse.times[Math.floor(parse.times.length / 2)];
  const firstMs = first.painted - first.answered;
  console.log(`board: ${ROWS} rows × 30 columns, ${(parse.bytes / 1e6).toFixed(1)} MB`);
  console.log(`JSON.parse of the payload in the page: median ${f(parseMs)} ms`);
  console.log(`answer → first page painted: ${f(firstMs)} ms (${f(firstMs / parseMs)}× JSON.parse; aim ≤ 3×)`);
  row(`table first page, ${ROWS}×30`, `${f(firstMs)} ms`, `JSON.parse ${f(parseMs)} ms`, f(firstMs / parseMs));

  // 2. A filter change and a sort, each from the click to the frame after the rows changed.
  const timed = (action: string) =>
    page.evaluate(
      (what) =>
        new Promise<number>((done) => {
          const body = document.querySelector('[data-testid="lead-grid"] tbody')!;
          const before = body.textContent;
          const t0 = performance.now();
          const seen = new MutationObserver(() => {
            if (body.textContent === before) return;
            seen.disconnect();
            requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
          });
          seen.observe(body, { childList: true, subtree: true, characterData: true });
          (document.querySelector(what) as HTMLElement).click();
        }),
      action,
    );
  const filters: number[] = [];
  const sorts: number[] = [];
  for (let i = 0; i < REPEAT; i++) {
    await page.getByTestId('filter-add').click();
    await page.getByTestId('filter-column').click();
    await page.getByRole('option', { name: 'Город' }).click();
    await page.getByTestId('filter-value').fill(['Каз', 'Сам', 'Пер', 'Тве', 'Яро'][i]);
    filters.push(await timed('[data-testid="filter-editor"] button[type="submit"]'));
    await page.getByRole('button', { name: 'Убрать фильтр' }).click();
    sorts.push(await timed('th[data-key="company_name"] .lt-head__sort'));
    await page.locator('th[data-key="company_name"] .lt-head__sort').click();
    await page.locator('th[data-key="company_name"] .lt-head__sort').click();
  }
  const filterMs = median(filters);
  const sortMs = median(sorts);
  console.log(`filter change (city contains …): median ${f(filterMs)} ms (${f(filterMs / parseMs)}× JSON.parse; aim ≤ 1×)`);
  console.log(`sort (company name, Russian collation): median ${f(sortMs)} ms (${f(sortMs / parseMs)}× JSON.parse; aim ≤ 1×)`);
  row(`table filter, ${ROWS} rows`, `${f(filterMs)} ms`, `JSON.parse ${f(parseMs)} ms`, f(filterMs / parseMs));
  row(`table sort, ${ROWS} rows`, `${f(sortMs)} ms`, `JSON.parse ${f(parseMs)} ms`, f(sortMs / parseMs));

  // 3. Live changes. The last event of the burst lands on the board's first row, shown first.
  await page.getByTestId('view-select').click();
  await page.getByRole('option', { name: 'Все строки' }).click();
  await page.evaluate(() => {
    const w = window as unknown as { __frames: number[]; __stop: boolean };
    w.__frames = [];
    w.__stop = false;
    let last = performance.now();
    const tick = (now: number) => {
      w.__frames.push(now - last);
      last = now;
      if (!w.__stop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  // A whole number of rounds over the rows and one more event, so the last lands on row 1.
  const count = Math.max(1, Math.round((RATE * SECONDS) / ROWS)) * ROWS + 1;
  const lastValue = count - 1;
  const lastRow = lastValue % ROWS;
  await admin(api.url, `/admin/datasets/${made.id}/events`, { burst: { column_key: 'extra_1', count, per_second: RATE } });
  const startedAt = Date.now();
  const sentAt = startedAt + (lastValue / RATE) * 1000;
  const shown = await page.evaluate(
    ([r, v]) =>
      new Promise<number>((done) => {
        const check = () => {
          const cell = document.querySelectorAll('[data-testid="lead-grid"] tbody tr')[r as number]?.querySelector('td[data-key="extra_1"]');
          if (cell?.textContent?.replace(/\s/g, '') === String(v)) return requestAnimationFrame(() => done(Date.now()));
          setTimeout(check, 5);
        };
        check();
      }),
    [lastRow, lastValue] as const,
  );
  const frames = await page.evaluate(() => {
    const w = window as unknown as { __frames: number[]; __stop: boolean };
    w.__stop = true;
    return w.__frames;
  });
  const long = frames.filter((d) => d > 50);
  console.log(`live: ${RATE} cell events a second for ${f((count - 1) / RATE)} s (${count} events): ${frames.length} frames, ${long.length} over 50 ms (longest ${f(Math.max(...frames))} ms; aim none)`);
  console.log(`  the last change on screen ${shown - sentAt} ms after the server sent it (±10 ms of the stand-in's tick)`);
  row(`table live ${RATE}/s × ${SECONDS} s`, `${long.length} frames > 50 ms`, 'none', '-', `lag ${shown - sentAt} ms`);

  // 4. Memory.
  const heapWith = await heap();
  const grown = heapWith - heapBefore;
  console.log(`memory: JS heap ${f(heapWith / 1e6)} MB with the board (${f(grown / 1e6)} MB more than before it), payload ${f(parse.bytes / 1e6)} MB: ${f(grown / parse.bytes)}× (aim ≤ 4×)`);
  row(`table memory, ${ROWS}×30`, `${f(grown / 1e6)} MB`, `payload ${f(parse.bytes / 1e6)} MB`, f(grown / parse.bytes), `${f(heapWith / 1e6)} MB heap`);
  desktop.close();
} finally {
  await browser.close();
  ui.server.close();
  api.stop();
}
