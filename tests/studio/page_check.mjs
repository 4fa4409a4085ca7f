// The studio page's checks that need no browser: node page_check.mjs
// <page folder>. The served page is index.html with apps.html inserted
// before its first "</body>". Prints one line per failed check and exits 1
// when there is any.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawnSync } from "node:child_process";

const dir = process.argv[2];
let page = fs.readFileSync(path.join(dir, "index.html"), "utf8");
const fragment = fs.readFileSync(path.join(dir, "apps.html"), "utf8");
const at = page.indexOf("</body>");
page = page.slice(0, at) + fragment + page.slice(at);

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// The blocks the server's policy admits by hash.
const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
const styles = [...page.matchAll(/<style>([\s\S]*?)<\/style>/g)].map((m) => m[1]);
check(scripts.length === 3, `${scripts.length} script blocks, want 3`);
check(styles.length === 2, `${styles.length} style blocks, want 2`);
// An inline block with attributes, or a script from a file, would not run.
for (const m of page.matchAll(/<(script|style)\b[^>]*>/gi)) {
  check(m[0] === `<${m[1].toLowerCase()}>`, `a block with attributes: ${m[0]}`);
}

// Markup outside the blocks: no handler or style attributes.
const markup = page.replace(/<(script|style)>[\s\S]*?<\/\1>/g, "");
for (const m of markup.matchAll(/<[a-zA-Z][^>]*>/g)) {
  const attrs = m[0].match(/\s([a-zA-Z-:]+)\s*=/g) || [];
  for (const a of attrs) {
    const name = a.trim().replace(/\s*=$/, "").toLowerCase();
    check(!name.startsWith("on") && name !== "style", `attribute ${name} in ${m[0]}`);
  }
}
// Nothing from outside, in markup or code.
for (const m of page.matchAll(/https?:\/\/[^\s"'`)]*/g)) failures.push(`outside address ${m[0]}`);

// Code that would turn text into markup or code.
for (const [i, code] of scripts.entries()) {
  for (const bad of [/\binnerHTML\b/, /\bouterHTML\b/, /\binsertAdjacentHTML\b/, /\bdocument\.write\b/,
    /\beval\s*\(/, /\bnew\s+Function\b/, /\bsetAttribute\(\s*["']style["']/, /\bsetAttribute\(\s*["']on/]) {
    check(!bad.test(code), `script ${i + 1} uses ${bad.source}`);
  }
}

// Each inline script parses.
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "studio-page-check-"));
try {
  scripts.forEach((code, i) => {
    const file = path.join(tmp, `script${i + 1}.js`);
    fs.writeFileSync(file, code);
    const r = spawnSync(process.execPath, ["--check", file], { encoding: "utf8" });
    check(r.status === 0, `script ${i + 1} does not parse: ${(r.stderr || "").trim()}`);
  });
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}

for (const f of failures) console.log(f);
process.exit(failures.length ? 1 : 0);
