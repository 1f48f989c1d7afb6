// Renders the two logo files (src/assets/logo-light.png, logo-dark.png) from tools/logo.svg.mjs
// in Debian's chromium. Run by hand after changing the artwork: node tools/render-logos.mjs
import { chromium } from 'playwright-core';
import { fileURLToPath } from 'node:url';
import { logoSvg } from './logo.svg.mjs';

const out = (name) => fileURLToPath(new URL(`../src/assets/${name}`, import.meta.url));
const forms = {
  'logo-light.png': { mark: '#155eef', letter: '#ffffff', word: '#17202b' },
  'logo-dark.png': { mark: '#6b9bff', letter: '#0b1220', word: '#e6ebf1' },
};

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--headless'] });
const page = await browser.newPage({ viewport: { width: 570, height: 160 } });
for (const [name, colours] of Object.entries(forms)) {
  await page.setContent(`<html><body style="margin:0;background:transparent">${logoSvg(colours)}</body></html>`);
  await page.locator('svg').screenshot({ path: out(name), omitBackground: true });
}
await browser.close();
