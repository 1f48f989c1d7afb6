// Text from outside (log lines, event messages, device answers, ports, serial numbers) is only
// ever rendered as text: nothing in the page's sources turns a string into markup.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { expect, test } from 'vitest';

const SRC = join(__dirname, '../../src');
const MARKUP = /\{@html\b|\binnerHTML\b|\bouterHTML\b|\binsertAdjacentHTML\b|\bdocument\.write\b|\bcreateContextualFragment\b|\bDOMParser\b|\bsrcdoc\b/;

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : /\.(svelte|ts|js)$/.test(name) ? [path] : [];
  });
}

test('no source of the page turns text into markup', () => {
  const found = files(SRC).filter((path) => MARKUP.test(readFileSync(path, 'utf8'))).map((path) => relative(SRC, path));
  expect(found).toEqual([]);
});
