// The logs view in the browser: the events tab, the lines with their levels, the filter, the
// search, following, copying, the cap of 1000 lines, and outside text shown as text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { baseScript, launch, openPage, until } from './support.mjs';

let env;
before(async () => (env = await launch()));
after(() => env.close());

const LINES = [
  '2026-03-15T10:00:00 INF Pornire driver morvane v2.0.1 in modul rezident',
  '2026-03-15T10:00:01 WRN hartia se termina',
  '2026-03-15T10:00:02 INF 3 errors counted in the journal',
  '2026-03-15T10:00:03 ERR Bonul bon_0042.inp nu a fost tiparit',
  '2026-03-15T10:00:04 INF Fatal: o linie care spune tot',
];

const tabText = async (page) => (await page.getByRole('tab', { name: /Evenimente/ }).textContent()).replace(/\s+/g, ' ').trim();

async function logTab(page) {
  await page.getByRole('tab', { name: 'Jurnalul driverului' }).click();
  return page.locator('[data-testid=log-lines]');
}

test('events tab: every event with its day and time, the name without a message, the receipt', async () => {
  const page = await openPage(env, { fragment: 'jurnale' });
  await page.getByText('Niciun eveniment de la pornirea aplicației.').waitFor();
  assert.equal(await tabText(page), 'Evenimente 0');
  for (let i = 0; i < 7; i++) await page.fake.emit('driver://event', { event: 'paper_low', message: i % 2 ? `mesaj ${i}` : null, time: '2026-03-15T08:09:1' + i + 'Z', fields: i === 6 ? { receipt: 'bon_7.inp' } : {} });
  // Events are drawn once per animation frame: the last one shown means all of them are.
  await page.getByRole('tabpanel').getByText('bon_7.inp').waitFor();
  assert.equal(await tabText(page), 'Evenimente 7');
  const items = page.getByRole('tabpanel').locator('li');
  assert.equal(await items.count(), 7);
  assert.match(await items.nth(0).innerText(), /^15\.03, 10:09:16\s+paper_low\s+bon_7\.inp$/);
  assert.match(await items.nth(1).innerText(), /mesaj 5/);
  await page.finish();
});

test('levels by whole words, the filter, the search trimmed and in any case', async () => {
  const page = await openPage(env, { fragment: 'jurnale', script: baseScript({ driver_logs: { value: LINES } }) });
  const list = await logTab(page);
  const shown = async () => list.locator('.line').allInnerTexts();
  assert.equal((await shown()).length, 5);
  assert.deepEqual(await list.locator('.line').evaluateAll((els) => els.map((e) => e.className.match(/level-\w+/)[0])), [
    'level-info', 'level-warning', 'level-info', 'level-error', 'level-error',
  ]);
  await page.getByLabel('Nivel').selectOption('avertismente');
  assert.deepEqual(await shown(), [LINES[1], LINES[3], LINES[4]]);
  await page.getByLabel('Nivel').selectOption('erori');
  assert.deepEqual(await shown(), [LINES[3], LINES[4]]);
  await page.getByLabel('Nivel').selectOption('toate');
  await page.getByLabel('Caută în jurnal').fill('  BON_0042 ');
  assert.deepEqual(await shown(), [LINES[3]]);
  await page.getByLabel('Caută în jurnal').fill('nimic de găsit');
  await list.getByText('Nicio linie nu se potrivește filtrului.').waitFor();
  assert.ok(await page.getByRole('button', { name: 'Copiază' }).isDisabled());
  assert.equal(await list.getAttribute('aria-live'), 'off');
  assert.equal(await list.getAttribute('role'), 'log');
  assert.match(await page.getByRole('tabpanel').innerText(), /Jurnalul complet al driverului este în \/home\/casier\/\.local\/share\/Morvane\/morvane\.log\./);
  await page.finish();
});

test('copy puts the shown lines on the clipboard and reads "Copiat" for a moment', async () => {
  const page = await openPage(env, { fragment: 'jurnale', script: baseScript({ driver_logs: { value: LINES } }) });
  await logTab(page);
  await page.getByLabel('Nivel').selectOption('erori');
  await page.getByRole('button', { name: 'Copiază' }).click();
  await page.getByRole('button', { name: 'Copiat' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${LINES[3]}\n${LINES[4]}`);
  await page.getByRole('button', { name: 'Copiază' }).waitFor({ timeout: 10000 });
  await page.finish();
});

/** Every line of the list, scrolled through from its top to its end (only those in view are drawn). */
async function everyLine(list) {
  return list.evaluate(async (e) => {
    const seen = new Map();
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    e.scrollTop = 0;
    await frame();
    for (let step = 0; step < 2000; step++) {
      for (const line of e.querySelectorAll('.line')) {
        const box = line.getBoundingClientRect();
        const view = e.getBoundingClientRect();
        if (box.bottom > view.top && box.top < view.bottom) seen.set(line.textContent, true);
      }
      if (e.scrollTop + e.clientHeight >= e.scrollHeight - 1) break;
      e.scrollTop += Math.max(1, e.clientHeight - 20);
      await frame();
    }
    return [...seen.keys()];
  });
}

test('an empty log; 1001 lines keep 1000, the oldest gone, every one there when scrolled, only those in view drawn; following scrolls, and stops when switched off, also at the cap', async () => {
  const page = await openPage(env, { fragment: 'jurnale', script: baseScript({ driver_logs: { value: [] } }) });
  const list = await logTab(page);
  await list.getByText('Driverul nu a scris încă nimic. Jurnalul apare aici după pornire.').waitFor();
  await page.evaluate(() => {
    for (let i = 1; i <= 1001; i++) window.__fake.emit('driver://log', `INF linia ${i}`);
  });
  const atEnd = () => list.evaluate((e) => Math.abs(e.scrollHeight - e.clientHeight - e.scrollTop) < 2);
  await until(async () => (await list.locator('.line').last().innerText()) === 'INF linia 1001', 'the newest line drawn');
  await until(atEnd, 'the list at its end');
  const drawn = await list.locator('.line').count();
  assert.ok(drawn > 10 && drawn < 200, `${drawn} lines drawn`);

  await page.getByLabel('Urmărește liniile noi').uncheck();
  assert.deepEqual(await everyLine(list), Array.from({ length: 1000 }, (_, i) => `INF linia ${i + 2}`));
  await page.getByLabel('Urmărește liniile noi').check();

  await list.evaluate((e) => (e.scrollTop = 0));
  await page.fake.emit('driver://log', 'INF linia 1002');
  await until(atEnd, 'the list at its end after a line at the cap');
  await list.evaluate((e) => (e.scrollTop = 0));
  await until(async () => (await list.locator('.line').first().innerText()) === 'INF linia 3', 'the oldest kept line at the top');

  await page.getByLabel('Urmărește liniile noi').uncheck();
  await list.evaluate((e) => (e.scrollTop = 0));
  await page.fake.emit('driver://log', 'INF linia 1003');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await list.evaluate((e) => e.scrollTop), 0);
  assert.equal(await list.locator('.line').first().innerText(), 'INF linia 4');
  assert.equal((await everyLine(list)).at(-1), 'INF linia 1003');
  await page.finish();
});

test('with following off, the line at the top of the view stays there as lines come and the oldest go; lines of every height', async () => {
  const page = await openPage(env, { fragment: 'jurnale', script: baseScript({ driver_logs: { value: [] } }) });
  const list = await logTab(page);
  await page.getByLabel('Urmărește liniile noi').uncheck();
  // Long lines wrap over several rows: the heights differ from line to line.
  const text = (i) => `INF linia ${i} ` + 'x'.repeat((i * 37) % 400);
  await page.evaluate((texts) => texts.forEach((t) => window.__fake.emit('driver://log', t)), Array.from({ length: 1000 }, (_, i) => text(i + 1)));
  await until(async () => (await list.locator('.line').count()) > 0, 'lines drawn');
  const topLine = () =>
    list.evaluate((e) => {
      const view = e.getBoundingClientRect();
      const line = [...e.querySelectorAll('.line')].find((l) => l.getBoundingClientRect().bottom > view.top + 1);
      return [line.textContent.split(' ').slice(0, 3).join(' '), Math.round(line.getBoundingClientRect().top - view.top)];
    });
  // Scrolled by hand into the middle, the way a person reads.
  for (let k = 0; k < 20; k++) {
    await list.evaluate((e) => (e.scrollTop += 700));
    await new Promise((r) => setTimeout(r, 20));
  }
  const before = await topLine();
  for (let i = 1001; i <= 1100; i++) await page.fake.emit('driver://log', text(i));
  await new Promise((r) => setTimeout(r, 200));
  const after = await topLine();
  assert.equal(after[0], before[0]);
  assert.ok(Math.abs(after[1] - before[1]) <= 1, `moved from ${before[1]} to ${after[1]}`);
  const all = await everyLine(list);
  assert.equal(all.length, 1000);
  assert.ok(all[0].startsWith('INF linia 101 '), all[0]);
  assert.ok(all[999].startsWith('INF linia 1100 '), all[999]);
  await page.finish();
});

test('events: the newest first; scrolled into the list, the event at the top stays while new ones come; only those in view drawn', async () => {
  const page = await openPage(env, { fragment: 'jurnale' });
  await page.evaluate(() => {
    for (let i = 1; i <= 200; i++) window.__fake.emit('driver://event', { event: 'tick', message: `eveniment ${i}`, time: null, fields: i % 3 ? {} : { receipt: `bon_${i}.inp` } });
  });
  const panel = page.getByRole('tabpanel');
  await until(async () => (await panel.locator('li').first().innerText()).includes('eveniment 200'), 'the newest first');
  const drawn = await panel.locator('li').count();
  assert.ok(drawn > 5 && drawn < 100, `${drawn} events drawn`);
  const scroller = panel.locator('.events-scroll');
  await scroller.evaluate((e) => (e.scrollTop = 1500));
  await new Promise((r) => setTimeout(r, 100));
  const topEvent = () =>
    scroller.evaluate((e) => {
      const view = e.getBoundingClientRect();
      const li = [...e.querySelectorAll('li')].find((l) => l.getBoundingClientRect().bottom > view.top + 1);
      return [li.querySelector('strong').textContent, Math.round(li.getBoundingClientRect().top - view.top)];
    });
  const before = await topEvent();
  for (let i = 201; i <= 210; i++) await page.fake.emit('driver://event', { event: 'tick', message: `eveniment ${i}`, time: null, fields: {} });
  await new Promise((r) => setTimeout(r, 200));
  const after = await topEvent();
  assert.equal(after[0], before[0]);
  assert.ok(Math.abs(after[1] - before[1]) <= 1, `moved from ${before[1]} to ${after[1]}`);
  await scroller.evaluate((e) => (e.scrollTop = 0));
  await until(async () => (await panel.locator('li').first().innerText()).includes('eveniment 210'), 'the newest at the top');
  await page.finish();
});

test('markup in a log line or an event is shown as text and never runs', async () => {
  const markup = '<img src=x onerror=alert(1)>';
  const page = await openPage(env, { fragment: 'jurnale', script: baseScript({ driver_logs: { value: [`ERR ${markup}`] } }) });
  await page.fake.emit('driver://event', { event: 'receipt_failed', message: `<b>${markup}</b>`, time: null, fields: { receipt: '<script>alert(2)</script>' } });
  const event = page.getByRole('tabpanel').locator('li').first();
  assert.match(await event.innerText(), /<b><img src=x onerror=alert\(1\)><\/b>\s+<script>alert\(2\)<\/script>/);
  const list = await logTab(page);
  assert.equal(await list.locator('.line').first().innerText(), `ERR ${markup}`);
  await page.fake.emit('driver://log', `WRN ${markup}`);
  await until(async () => (await list.locator('.line').last().innerText()) === `WRN ${markup}`, 'the new line drawn');
  assert.equal(await page.locator('#app img:not([alt=Morvane]), #app script, #app b').count(), 0);
  await page.getByRole('button', { name: 'Acasă' }).click();
  await page.getByText(`<b>${markup}</b>`).waitFor();
  assert.equal(await page.locator('#app img:not([alt=Morvane])').count(), 0);
  await page.finish();
});
