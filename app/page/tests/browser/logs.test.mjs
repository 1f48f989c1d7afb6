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

test('an empty log; 1001 lines show 1000, the oldest gone; following scrolls, and stops when switched off, also at the cap', async () => {
  const page = await openPage(env, { fragment: 'jurnale', script: baseScript({ driver_logs: { value: [] } }) });
  const list = await logTab(page);
  await list.getByText('Driverul nu a scris încă nimic. Jurnalul apare aici după pornire.').waitFor();
  await page.evaluate(() => {
    for (let i = 1; i <= 1001; i++) window.__fake.emit('driver://log', `INF linia ${i}`);
  });
  await until(async () => (await list.locator('.line').count()) === 1000, '1000 lines');
  assert.equal(await list.locator('.line').first().innerText(), 'INF linia 2');
  assert.equal(await list.locator('.line').last().innerText(), 'INF linia 1001');
  const atEnd = () => list.evaluate((e) => Math.abs(e.scrollHeight - e.clientHeight - e.scrollTop) < 2);
  await until(atEnd, 'the list at its end');

  await list.evaluate((e) => (e.scrollTop = 0));
  await page.fake.emit('driver://log', 'INF linia 1002');
  await until(atEnd, 'the list at its end after a line at the cap');
  assert.equal(await list.locator('.line').first().innerText(), 'INF linia 3');

  await page.getByLabel('Urmărește liniile noi').uncheck();
  await list.evaluate((e) => (e.scrollTop = 0));
  await page.fake.emit('driver://log', 'INF linia 1003');
  await list.getByText('INF linia 1003').waitFor({ state: 'attached' });
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await list.evaluate((e) => e.scrollTop), 0);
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
  assert.equal(await list.locator('.line').last().innerText(), `WRN ${markup}`);
  assert.equal(await page.locator('#app img:not([alt=Morvane]), #app script, #app b').count(), 0);
  await page.getByRole('button', { name: 'Acasă' }).click();
  await page.getByText(`<b>${markup}</b>`).waitFor();
  assert.equal(await page.locator('#app img:not([alt=Morvane])').count(), 0);
  await page.finish();
});
