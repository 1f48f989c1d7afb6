// Writes the program's side of the page's commands and events (page_contract.h) from the page's
// table, src/lib/services/page-contract.ts: the command ids and names the dispatcher reads, and
// the names of the events. The TypeScript parser reads the table's two interfaces, so the header
// holds exactly the names the page's types hold. The file is written only when its text changes.
//
//   node tools/page-contract.mjs <table.ts> <page_contract.h> [--add <command>] [--drop <command>]
//
// --add and --drop make a table one command longer or shorter than the real one, for the check
// that the dispatcher fails to build against either.
import fs from 'node:fs';
import path from 'node:path';
import ts from 'typescript';

function fail(text) {
  console.error(`page-contract: ${text}`);
  process.exit(1);
}

const [tablePath, outPath, ...options] = process.argv.slice(2);
if (!tablePath || !outPath) fail('usage: page-contract.mjs <table.ts> <page_contract.h> [--add name] [--drop name]');

function interfaceNames(source, name) {
  const found = source.statements.find((s) => ts.isInterfaceDeclaration(s) && s.name.text === name);
  if (!found) fail(`${tablePath}: no interface ${name}`);
  return found.members.map((m) => {
    if (!ts.isPropertySignature(m) || !m.name || !(ts.isIdentifier(m.name) || ts.isStringLiteral(m.name)))
      fail(`${tablePath}: ${name} holds a member that is not a named property`);
    return m.name.text;
  });
}

// "driver_config_get" → "DriverConfigGet", "driver://state" → "DriverState".
const camel = (name) =>
  name
    .split(/[^a-z0-9]+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join('');

function checked(names, pattern, what) {
  const seen = new Set();
  for (const n of names) {
    if (!pattern.test(n)) fail(`${tablePath}: the ${what} name "${n}" does not fit ${pattern}`);
    if (seen.has(camel(n))) fail(`${tablePath}: the ${what} "${n}" is listed twice`);
    seen.add(camel(n));
  }
  return names;
}

const source = ts.createSourceFile(tablePath, fs.readFileSync(tablePath, 'utf8'), ts.ScriptTarget.ES2022, true);
let commands = checked(interfaceNames(source, 'PageCommands'), /^[a-z][a-z0-9_]*$/, 'command');
const events = checked(interfaceNames(source, 'PageEvents'), /^[a-z]+:\/\/[a-z]+$/, 'event');
for (let i = 0; i < options.length; i += 2) {
  const [option, name] = [options[i], options[i + 1]];
  if (option === '--add' && name) commands = [...commands, name];
  else if (option === '--drop' && commands.includes(name)) commands = commands.filter((c) => c !== name);
  else fail(`unknown option ${option} ${name ?? ''}`);
}

const text = `// The page's commands and events, generated from app/page/src/lib/services/page-contract.ts by
// app/page/tools/page-contract.mjs when the build is configured. Edit the table, not this file.
#pragma once

#include <array>
#include <string_view>

namespace morvane::app {

enum class PageCommand {
${commands.map((c) => `    ${camel(c)},`).join('\n')}
};

struct PageCommandName {
    std::string_view name;
    PageCommand id;
};

inline constexpr std::array<PageCommandName, ${commands.length}> kPageCommands = {{
${commands.map((c) => `    {"${c}", PageCommand::${camel(c)}},`).join('\n')}
}};

// The events the program pushes to the page.
${events.map((e) => `inline constexpr std::string_view kPageEvent${camel(e)} = "${e}";`).join('\n')}

inline constexpr std::array<std::string_view, ${events.length}> kPageEvents = {
${events.map((e) => `    kPageEvent${camel(e)},`).join('\n')}
};

} // namespace morvane::app
`;

const old = fs.existsSync(outPath) ? fs.readFileSync(outPath, 'utf8') : null;
if (old !== text) {
  fs.mkdirSync(path.dirname(outPath), { recursive: true });
  const temporary = `${outPath}.${process.pid}`;
  fs.writeFileSync(temporary, text);
  fs.renameSync(temporary, outPath);
}
