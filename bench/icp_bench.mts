// The profile assistant and the site list in Debian's chromium against the stand-in server.
//  1. A send to the draft shown: Enter in the assistant's input until the proposal is on screen,
//     beside the stand-in's own time for the two server calls of a send (the access record and
//     the model request, from its request journal). "Ours" is the rest: building the request,
//     the network hops on loopback, reading the answer and rendering the draft.
//  2. Typing into the site list holding 20 domains: each key press until the next frame after it
//     was handled, beside the same measure on a plain input of the same page (the reference).
// Prints medians and p95s and the ratios. Run through bench/icp.sh.
import { admin, installDesktop, launch, serveUI, startDevserver } from '../frontend/e2e/harness.ts';

const SENDS = Number(process.env.SENDS ?? 30);
const KEYS = Number(process.env.KEYS ?? 200);

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
const f = (n: number) => n.toFixed(2);

const api = await startDevserver();
const ui = await serveUI(api.url);
const browser = await launch();
try {
  const page = await browser.newPage({ locale: 'ru-RU' });
  // tsx keeps function names with a helper that the page does not have; functions handed to the
  // page (init scripts, evaluate) call it.
  await page.addInitScript('window.__name = (f) => f;');
  const desktop = await installDesktop(page, { credentials: new Map(), opened: [], play: async (u) => void (await fetch(u)) });
  await page.goto(ui.url);
  await page.getByRole('button', { name: 'Войти через Яндекс' }).click();
  await page.getByTestId('boards-page').waitFor();
  await page.goto(`${ui.url}/w/ws_alpha/client/assistant`);
  const input = page.getByRole('textbox', { name: 'Сообщение ассистенту' });
  await input.waitFor();

  // 1. Sends.
  const total: number[] = [];
  const server: number[] = [];
  for (let i = 0; i < SENDS + 3; i++) {
    await admin(api.url, '/admin/journal', {});
    await input.fill(`Продаём станки, вариант ${i}`);
    const ms = await page.evaluate(
      (n) =>
        new Promise<number>((done) => {
          const area = document.querySelector<HTMLTextAreaElement>('textarea[aria-label="Сообщение ассистенту"]')!;
          const before = document.querySelectorAll('[data-testid="icp-draft"]').length;
          const t0 = performance.now();
          const seen = new MutationObserver(() => {
            if (document.querySelectorAll('[data-testid="icp-draft"]').length > before) {
              seen.disconnect();
              requestAnimationFrame(() => done(performance.now() - t0));
            }
          });
          seen.observe(document.body, { childList: true, subtree: true });
          area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
          void n;
        }),
      i,
    );
    const journal = await (await fetch(`${api.url}/admin/journal`)).json() as { requests: { url: string; ms?: number }[] };
    const spent = journal.requests.filter((r) => r.url.startsWith('/llm/')).reduce((s, r) => s + (r.ms ?? 0), 0);
    if (i >= 3) {
      total.push(ms);
      server.push(spent);
    }
  }
  await fetch(`${api.url}/admin/journal`, { method: 'DELETE' });
  const ours = total.map((t, i) => t - server[i]);
  console.log(`send → draft shown (${SENDS} sends): median ${f(median(total))} ms, p95 ${f(p95(total))} ms`);
  console.log(`  stand-in's access + model request time: median ${f(median(server))} ms`);
  console.log(`  ours (the rest): median ${f(median(ours))} ms, p95 ${f(p95(ours))} ms (aim < 50 ms)`);

  // 2. Key presses in the site list with 20 domains, and in a plain input beside it.
  await page.getByRole('button', { name: 'Править вручную' }).click();
  const sites = page.getByRole('textbox', { name: 'Добавить сайт' });
  await sites.waitFor();
  await sites.click();
  await sites.press('Control+a');
  while ((await page.locator('.icp-chip').count()) > 0) await sites.press('Backspace');
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/plain', Array.from({ length: 20 }, (_, i) => `client-${i}.example`).join(', '));
    document.activeElement!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    const plain = document.createElement('input');
    plain.id = 'bench-plain';
    document.body.append(plain);
  });
  const perKey = async (selector: string) => {
    await page.focus(selector);
    await page.evaluate((sel) => {
      const w = window as unknown as { __lat: number[] };
      w.__lat = [];
      document.querySelector(sel)!.addEventListener('keydown', (e) => {
        const at = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => w.__lat.push(performance.now() - at), 0));
      });
    }, selector);
    for (let i = 0; i < KEYS; i++) await page.keyboard.press(i % 10 === 9 ? 'Backspace' : 'a');
    await page.waitForTimeout(100);
    return page.evaluate(() => (window as unknown as { __lat: number[] }).__lat);
  };
  const chips = await page.locator('.icp-chip').count();
  const list = await perKey('.icp-sites__input');
  const plain = await perKey('#bench-plain');
  console.log(`key press → next frame, site list with ${chips} domains (${list.length} keys): median ${f(median(list))} ms, p95 ${f(p95(list))} ms`);
  console.log(`  reference, plain input: median ${f(median(plain))} ms, p95 ${f(p95(plain))} ms`);
  console.log(`  ratio site list / plain input (median): ${f(median(list) / median(plain))}; one frame = 16.7 ms`);
  desktop.close();
} finally {
  await browser.close();
  ui.server.close();
  api.stop();
}
