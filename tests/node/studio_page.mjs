// Drives the studio page in headless Chromium:
//   node studio_page.mjs <tests/node folder> <scenario> <output folder> <JSON parameters>
// The parameters always hold "link" (the printed link with the token) and
// whatever the scenario needs. Every page fails the run on a policy
// violation, a page error, a console error or a dialog; failed requests are
// allowed only where a scenario expects them. Each scenario keeps a request
// log and screenshots in the output folder. Prints one line per failed
// check and exits 1 when there is any.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { launchChromium } from "./chromium.mjs";

const [nodeDir, scenario, outDir, paramText] = process.argv.slice(2);
const P = JSON.parse(paramText || "{}");

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); return ok; };
const origin = new URL(P.link).origin;
const requestLog = [];
const tabLog = []; // the same lines, each after the name of its tab
const expectedFailures = []; // [method, path prefix, status]
let leaveWarnings = -1; // counts the pages' warnings before leaving once set to 0
let studioGone = false; // set while a scenario has stopped the studio: requests to it fail
let shots = 0;

function expectFailure(method, pathPrefix, status) { expectedFailures.push([method, pathPrefix, status]); }

async function newPage(browser, viewport) {
  const context = await browser.newContext({ viewport: viewport || { width: 1400, height: 900 } });
  const page = await context.newPage();
  const name = "tab" + (requestLog.filter((l) => l.startsWith("# ")).length + 1);
  requestLog.push("# " + name);
  const failed = new Set();
  page.on("response", (r) => {
    const u = new URL(r.url());
    if (u.origin !== origin) return;
    const line = `${r.request().method()} ${u.pathname}${u.search} ${r.status()}`;
    requestLog.push(line);
    tabLog.push(`${name} ${line}`);
    if (r.status() >= 400) {
      const ok = expectedFailures.some(([m, p, s]) => m === r.request().method() && u.pathname.startsWith(p) && s === r.status());
      if (!ok) failures.push(`${name}: unexpected answer ${line}`);
      failed.add(r.status());
    }
  });
  page.on("requestfailed", (r) => requestLog.push(`${r.method()} ${new URL(r.url()).pathname} failed: ${r.failure() && r.failure().errorText}`));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    // The browser logs every answer of 400 or more; those are judged above.
    const status = /the server responded with a status of (\d+)/.exec(m.text());
    if (status && failed.has(Number(status[1]))) return;
    if (studioGone && /net::ERR_CONNECTION_(REFUSED|RESET|CLOSED)|net::ERR_EMPTY_RESPONSE/.test(m.text())) return;
    failures.push(`${name}: console error: ${m.text()}`);
  });
  page.on("pageerror", (e) => failures.push(`${name}: page error: ${e}`));
  page.on("dialog", (d) => {
    if (d.type() === "beforeunload" && leaveWarnings >= 0) leaveWarnings++;
    else failures.push(`${name}: dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error("policy violation: " + e.violatedDirective + " " + (e.blockedURI || "") + " " + (e.sample || ""));
    });
  });
  return page;
}

async function shot(page, what) {
  await page.screenshot({ path: path.join(outDir, `${scenario}-${++shots}-${what}.png`), fullPage: true });
}

// Waits until the start-up sequence has finished.
async function ready(page) {
  await page.waitForFunction(() => typeof studioReady !== "undefined" && document.getElementById("chip").textContent !== "Loading…");
  await page.evaluate(() => studioReady);
  await page.evaluate(() => appsReady);
}

async function closeWelcome(page) {
  if (await page.isVisible("#welcome")) await page.click("#welcomeclose");
}

// A tab on the printed link, started, in the editor with the welcome dialog
// closed.
async function openEditor(browser) {
  const page = await newPage(browser);
  await page.goto(P.link);
  await ready(page);
  if (await page.isVisible("#apps")) await page.click("#appnav [data-view=workflows]");
  await closeWelcome(page);
  return page;
}

async function text(page, sel) { return (await page.textContent(sel)) || ""; }

// Whether the element lies wholly inside the window and is not covered
// where it would be clicked.
async function inWindow(page, sel) {
  return page.locator(sel).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height) return false;
    if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === el || el.contains(hit));
  });
}

// Presses Tab until `pred` (run in the page with `arg`) holds of the
// focused element; false when it did not within 120 presses.
async function tabTo(page, pred, arg) {
  for (let i = 0; i < 120; i++) {
    if (await page.evaluate(pred, arg)) return true;
    await page.keyboard.press("Tab");
  }
  return page.evaluate(pred, arg);
}

// Every visible text, input value and placeholder whose colour reads at
// less than 4.5:1 on what is behind it: the text's colour (an SVG text's
// fill), faded by the opacity of the element and its ancestors, over the
// backgrounds behind it composited outwards (an agent's texts lie on its
// box). Disabled controls are left out, as WCAG does.
async function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c || "");
      if (!m) return null;
      const p = m[1].split(/[\s,/]+/).filter((x) => x).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat([1]);
    const lum = (c) => {
      const [r, g, b] = c.slice(0, 3).map((x) => { const v = x / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const behind = (el) => {
      const layers = [];
      for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
        let c = null;
        if (e instanceof SVGElement && e.tagName !== "svg") {
          if (e.matches("g.agent")) c = parse(getComputedStyle(e.querySelector("rect.box")).fill);
        } else {
          c = parse(getComputedStyle(e).backgroundColor);
        }
        if (c && c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
      }
      let base = [255, 255, 255, 1];
      for (let i = layers.length - 1; i >= 0; i--) base = over(layers[i], base);
      return base;
    };
    const faded = (el) => { let o = 1; for (let e = el; e && e.nodeType === 1; e = e.parentElement) o *= Number(getComputedStyle(e).opacity); return o; };
    const shown = (el) => {
      if (!el.getClientRects().length) return false;
      const cs = getComputedStyle(el);
      return cs.visibility === "visible" && cs.display !== "none";
    };
    const bad = [];
    const judge = (el, colour, what) => {
      const fg = parse(colour);
      if (!fg) return;
      fg[3] *= faded(el);
      const bg = behind(el);
      const r = ratio(over(fg, bg), bg);
      if (r < 4.5) bad.push(`${what.slice(0, 40)} (${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""}.${el.getAttribute("class") || ""}): ${colour} on rgb(${bg.slice(0, 3).map(Math.round)}) ${r.toFixed(2)}`);
    };
    for (const el of document.querySelectorAll("body *")) {
      if (el.closest("button:disabled, input:disabled, select:disabled, textarea:disabled, option, title, script, style") || !shown(el)) continue;
      const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join("").trim();
      const isSvg = el instanceof SVGElement;
      if (own) judge(el, isSvg ? getComputedStyle(el).fill : getComputedStyle(el).color, own);
      if ((el.tagName === "INPUT" || el.tagName === "TEXTAREA") && el.type !== "checkbox" && el.type !== "file") {
        if (el.value) judge(el, getComputedStyle(el).color, el.value);
        else if (el.placeholder) judge(el, getComputedStyle(el, "::placeholder").color, "placeholder " + el.placeholder);
      }
      if (el.tagName === "SELECT" && el.selectedOptions.length) judge(el, getComputedStyle(el).color, el.selectedOptions[0].textContent);
    }
    return bad;
  });
}

// Starts `kelto studio` on the project and `addr`; resolves to the child
// and the link it printed.
async function startStudio(addr) {
  const child = spawn(P.kelto, ["studio", "--no-browser", "--addr", addr, P.project], { env: P.env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "", err = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { err += d; });
  const link = await new Promise((resolve) => {
    const end = Date.now() + 60000;
    const look = () => {
      const m = /http:\/\/\S+#token=[0-9a-f]+/.exec(out);
      if (m) return resolve(m[0]);
      if (child.exitCode !== null || Date.now() > end) return resolve("");
      setTimeout(look, 50);
    };
    look();
  });
  if (!link) throw new Error("the new studio printed no link: " + out + err);
  return { child, link };
}

async function stopStudio(child) {
  if (child.exitCode !== null) return;
  const ended = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 30000))]);
  if (child.exitCode === null) child.kill("SIGKILL");
}

// Presses on `from` and releases over `to`, moving in steps as a hand does.
async function pointerDrag(page, from, to) {
  const a = await from.boundingBox(), b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 8, a.y + a.height / 2 + 8, { steps: 2 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 6 });
  await page.mouse.up();
}

// Moves an agent's box by (dx, dy) screen pixels.
async function moveAgent(page, name, dx, dy) {
  const b = await page.locator(`[data-agent="${name}"] .box`).boundingBox();
  await page.mouse.move(b.x + 60, b.y + 30);
  await page.mouse.down();
  await page.mouse.move(b.x + 60 + dx, b.y + 30 + dy, { steps: 6 });
  await page.mouse.up();
}

// Resolves once the page has saved everything it scheduled.
async function settled(page) {
  await page.waitForFunction(() => !saves.wfTimer && !saves.layoutTimer && !saves.unitTimer &&
    ["Saved", "", "Reloaded"].includes(document.getElementById("status").textContent));
  await page.evaluate(() => Promise.all([saves.wfPending, saves.layoutPending, saves.unitFlush, saves.unitWrite]));
}

// The contrast ratio of two CSS colours "rgb(r, g, b)" or "rgba(...)".
function contrast(fg, bg) {
  const lum = (c) => {
    const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((x) => {
      const v = Number(x) / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

// The text and background colours of an element, the background being the
// first one that is not transparent from it outwards.
async function colours(page, sel) {
  return page.locator(sel).evaluate((el) => {
    const fg = getComputedStyle(el).color;
    let bg = "rgba(0, 0, 0, 0)";
    for (let e = el; e && /rgba\(.*, 0\)$/.test(bg); e = e.parentElement) bg = getComputedStyle(e).backgroundColor;
    return { fg, bg };
  });
}

const read = (rel) => fs.readFileSync(path.join(P.project, rel), "utf8");
const exists = (rel) => fs.existsSync(path.join(P.project, rel));

const scenarios = {
  // The token link, the one-time code link used twice, and a tab without either.
  async access(browser) {
    const a = await newPage(browser);
    await a.goto(P.link);
    await ready(a);
    check(a.url() === origin + "/", "the token stays in the address bar: " + a.url());
    check(await text(a, "#chip") !== "No access token", "the token link did not open the editor");
    await a.reload();
    await ready(a);
    check(await text(a, "#chip") !== "No access token", "a reload lost the token");
    check(a.url() === origin + "/", "the reload shows a token: " + a.url());

    const b = await newPage(browser);
    await b.goto(P.code_link);
    await ready(b);
    check(b.url() === origin + "/", "the code stays in the address bar: " + b.url());
    check(await text(b, "#chip") !== "No access token", "the code link did not open the editor");

    expectFailure("POST", "/api/exchange", 403);
    const c = await newPage(browser);
    await c.goto(P.code_link);
    await ready(c);
    check(await text(c, "#chip") === "No access token", "second use of the code: " + await text(c, "#chip"));
    check(await text(c, "#inspector") === "this link was already used or has expired; use the link printed in the terminal",
      "second use of the code shows: " + await text(c, "#inspector"));
    await shot(c, "code-used");

    const d = await newPage(browser);
    await d.goto(origin + "/");
    await ready(d);
    check(await text(d, "#chip") === "No access token", "tab without a token: " + await text(d, "#chip"));
    check(await text(d, "#inspector") === "Open the link that `kelto studio` printed; it carries the access token.",
      "tab without a token shows: " + await text(d, "#inspector"));
    check(!tabLog.some((l) => l.startsWith("tab4 ") && l.includes("/api/")), "a tab without a token called the API");
  },

  // Model cards, a model test on the real engine, and a file that cannot be read.
  async models(browser) {
    const page = await openEditor(browser);
    const good = page.locator(".card:not(.broken)").filter({ hasText: P.good_ref });
    await good.waitFor();
    const fitText = await good.locator(".drag").textContent();
    check(/(Fits in memory|Tight fit|Too large for this computer|Fit unknown)/.test(fitText), "no fit text: " + fitText);
    const fitTip = await good.locator("[title^='Estimated memory ']").getAttribute("title");
    check(/^Estimated memory \d+\.\d GB on CPU$/.test(fitTip || ""), "fit tooltip: " + fitTip);
    check(/^\d+ GB memory · \d+ cores · /.test(await text(page, "#hw")), "hardware line: " + await text(page, "#hw"));

    const bad = page.locator(".card.broken");
    check(await bad.count() === 1, "cards of unreadable files: " + await bad.count());
    check((await bad.textContent()).includes("Can't read this file"), "the unreadable card says: " + await bad.textContent());
    check((await bad.textContent()).includes(P.bad_name), "the unreadable card lacks its name as text");
    check(await bad.locator("[draggable=true]").count() === 0, "the unreadable card can be dragged");
    check(await bad.locator("button").count() === 0, "the unreadable card has a test button");
    check(await page.locator("img").count() === 0, "a file name became an element");

    await good.locator("button", { hasText: "Test this model" }).click();
    await good.locator("text=Loading the model…").waitFor();
    check(await good.locator("button").textContent() === "Testing…", "the button while testing");
    await good.locator(".result").waitFor({ timeout: 180000 });
    const result = await good.locator(".result").textContent();
    check(/^✓ Works · \d+\.\d tok\/s · answered in [0-9.]+ m?s · CPU$/.test(result), "test result: " + result +
      " (" + await good.locator(".result").getAttribute("title") + ")");
    check((await good.locator(".result").getAttribute("title") || "").startsWith("It replied: "), "the reply tooltip");
    check(await good.locator("button").textContent() === "Test again", "the button after a test");
    await shot(page, "tested");
  },

  // Adding, deleting, linking, renaming, giving a model, typing.
  async canvas(browser) {
    const page = await openEditor(browser);
    check(await text(page, "#chip") === "Empty", "chip of an empty project: " + await text(page, "#chip"));
    check(await page.isVisible("text=Start with your first agent"), "no empty-canvas card");

    await page.click("#add");
    await page.locator('[data-agent="agent"]').waitFor();
    await settled(page);
    check(exists("agents/agent/kelto.yaml"), "no agents/agent/kelto.yaml");
    check(/unit: \.\/agents\/agent\b/.test(read("kelto-compose.yaml")), "workflow file:\n" + read("kelto-compose.yaml"));

    // Deleted with the key, added again: the folder left behind is not reused.
    await page.click('[data-agent="agent"] .box');
    await page.keyboard.press("Delete");
    await page.locator('[data-agent="agent"]').waitFor({ state: "detached" });
    await page.click("#add");
    await page.locator('[data-agent="agent2"]').waitFor();
    await page.click("#add");
    await page.locator('[data-agent="agent3"]').waitFor();
    await moveAgent(page, "agent3", 100, 60);
    await moveAgent(page, "agent2", -200, -150);
    await pointerDrag(page, page.locator('[data-port="agent2"]'), page.locator('[data-agent="agent3"] .box'));
    await page.waitForFunction(() => S.spec.routing.length === 1);
    check(await text(page, "#inspector h2") === "Link", "the new link is not selected");
    await settled(page);
    const validate = spawnSync(P.kelto, ["compose", "validate", "-f", P.project], { encoding: "utf8", env: P.env });
    check(validate.status === 0, "compose validate: " + validate.stdout + validate.stderr);
    check(/from: agent2\s+to: agent3/.test(read("kelto-compose.yaml")), "route not saved:\n" + read("kelto-compose.yaml"));
    const layout = JSON.parse(read(".keltovan/studio.json"));
    check(layout.agent2 && layout.agent3 && !layout.agent, "layout: " + JSON.stringify(layout));
    await shot(page, "linked");

    // A taken name, then a good one.
    await page.click('[data-agent="agent3"] .box');
    const nameField = page.locator("#inspector input").first();
    await nameField.fill("agent2");
    await nameField.press("Tab");
    await page.waitForFunction(() => document.getElementById("status").textContent === "That name is taken");
    check(await nameField.inputValue() === "agent3", "the field keeps " + await nameField.inputValue());
    await nameField.fill("bad-name");
    await nameField.press("Tab");
    await page.waitForFunction(() => document.getElementById("status").textContent === "Use letters, digits, underscores");

    // A model whose context is 131072 gives its new unit a context of 4096.
    const card = page.locator(".card:not(.broken)").filter({ hasText: P.long_ref }).locator(".drag");
    await card.dragTo(page.locator('[data-agent="agent3"] .box'));
    await page.waitForFunction((ref) => S.units.agent3 && S.units.agent3.model === ref, P.long_ref);
    const unit3 = read("agents/agent3/kelto.yaml");
    check(/context: 4096\b/.test(unit3) && unit3.includes(P.long_ref), "agents/agent3/kelto.yaml:\n" + unit3);

    // Instructions, then a memory size within the quiet time: one save with both.
    const before = requestLog.filter((l) => l.startsWith("PUT /api/unit")).length;
    const bodies = [];
    page.on("request", (r) => { if (r.method() === "PUT" && r.url().includes("/api/unit")) bodies.push(r.postData()); });
    await page.locator("#inspector textarea").fill("Write one line.");
    await page.locator("#inspector input[type=number]").fill("2048");
    await settled(page);
    const puts = requestLog.filter((l) => l.startsWith("PUT /api/unit")).length - before;
    check(puts === 1 && bodies.length === 1, `unit saves after typing: ${puts} (${bodies.join(" | ")})`);
    const sent = JSON.parse(bodies[0] || "{}");
    check(sent.prompt === "Write one line." && sent.context === 2048, "unit save body: " + bodies[0]);
    check(/system_prompt: Write one line\./.test(read("agents/agent3/kelto.yaml")), "prompt not saved");
  },

  // Two tabs on one project, and a unit file changed in an editor: a save
  // over a file changed elsewhere is refused with a notice, a reload keeps
  // both sides' agents, and the file changed by hand stays as it is.
  async tabs(browser) {
    const b = await openEditor(browser);
    const a = await openEditor(browser);
    await a.click("#add");
    await a.locator('[data-agent="agent"]').waitFor();
    await settled(a);

    expectFailure("PUT", "/api/workflow", 409);
    await b.click("#add");
    await b.locator('[data-agent="agent2"]').waitFor();
    await b.locator("#conflict", { hasText: "kelto-compose.yaml changed elsewhere" }).waitFor();
    check(await text(b, "#status") === "Changed elsewhere", "B's status: " + await text(b, "#status"));
    check(/agent:/.test(read("kelto-compose.yaml")) && !/agent2/.test(read("kelto-compose.yaml")),
      "B's save went over A's:\n" + read("kelto-compose.yaml"));
    await shot(b, "changed-elsewhere");
    await b.click("#conflictreload");
    await b.locator('[data-agent="agent"]').waitFor();
    await b.locator('[data-agent="agent2"]').waitFor();
    check(await b.isHidden("#conflict"), "the notice stays after the reload");
    await settled(b);
    const both = read("kelto-compose.yaml");
    check(/ agent:/.test(both) && / agent2:/.test(both), "after B's reload the file holds:\n" + both);

    // A, which has not seen agent2, changes the workflow: refused in turn,
    // and its reload keeps both agents and its own change.
    await a.click("#canvas", { position: { x: 5, y: 5 } });
    await a.locator("#inspector input").nth(1).fill("Two tabs");
    await a.locator("#conflict", { hasText: "changed elsewhere" }).waitFor();
    check(!/Two tabs/.test(read("kelto-compose.yaml")), "A's save went over B's");
    await a.click("#conflictreload");
    await a.locator('[data-agent="agent2"]').waitFor();
    await settled(a);
    const all = read("kelto-compose.yaml");
    check(/ agent:/.test(all) && / agent2:/.test(all) && /description: Two tabs/.test(all), "after A's reload:\n" + all);

    // The unit file of agent, changed in an editor while A shows it.
    const unit = read("agents/agent/kelto.yaml") + "# changed in an editor\n";
    fs.writeFileSync(path.join(P.project, "agents/agent/kelto.yaml"), unit);
    expectFailure("PUT", "/api/unit", 409);
    await a.click('[data-agent="agent"] .box');
    await a.locator("#inspector textarea").fill("Typed in the page.");
    await a.locator("#conflict", { hasText: "agents/agent/kelto.yaml changed elsewhere" }).waitFor();
    check(read("agents/agent/kelto.yaml") === unit, "the unit changed on disk was overwritten:\n" + read("agents/agent/kelto.yaml"));
    await shot(a, "unit-changed-elsewhere");
  },

  // Instructions typed while a file changed elsewhere survive the reload:
  // those saved once and typed on after the notice, those typed while the
  // workflow's save was refused, and, where the unit file changed them too,
  // what was typed here, with the status saying so.
  async keepunits(browser) {
    const page = await openEditor(browser);
    const unit = "agents/writer/kelto.yaml";
    const change = (from, to) => fs.writeFileSync(path.join(P.project, unit), read(unit).replace(from, to));
    const prompt = () => (/system_prompt: (.*)/.exec(read(unit)) || [])[1];
    const box = page.locator("#inspector textarea");
    // Reloads and waits until the unit file holds `want`.
    const reload = async (want) => {
      await page.click("#conflictreload");
      await waitFor(() => prompt() === want, 30000, `after the reload the unit holds ${prompt()}, not ${want}:\n` + read(unit));
      await settled(page);
      check(await page.isHidden("#conflict"), "the notice stays after the reload");
    };
    expectFailure("PUT", "/api/unit", 409);
    expectFailure("PUT", "/api/workflow", 409);

    await page.click('[data-agent="writer"] .box');
    await box.fill("First.");
    await settled(page);
    change("none.gguf", "other.gguf");
    await box.fill("First. Second.");
    await page.locator("#conflict", { hasText: unit + " changed elsewhere" }).waitFor();
    await box.fill("First. Second. Third.");
    await reload("First. Second. Third.");
    check(read(unit).includes("other.gguf"), "the editor's model was lost:\n" + read(unit));

    await page.click('[data-agent="writer"] .box');
    await box.fill("Fourth.");
    await settled(page);
    fs.writeFileSync(path.join(P.project, "kelto-compose.yaml"),
      read("kelto-compose.yaml").replace("version: 0.1.0", "version: 0.1.0\ndescription: Changed in an editor"));
    await page.click("#inspector summary");
    await page.locator("#inspector details input[type=checkbox]").first().check();
    await page.locator("#conflict", { hasText: "kelto-compose.yaml changed elsewhere" }).waitFor();
    await box.fill("Fourth. Fifth.");
    await reload("Fourth. Fifth.");
    check(/description: Changed in an editor/.test(read("kelto-compose.yaml")) && /\bgpu\b/.test(read("kelto-compose.yaml")),
      "the workflow after its reload:\n" + read("kelto-compose.yaml"));

    // Where the editor changed the instructions too, its text stays and
    // is shown; what was typed here is offered, and applied on request.
    await page.click('[data-agent="writer"] .box');
    await box.fill("Sixth.");
    await settled(page);
    change(/system_prompt: .*/, "system_prompt: Changed in an editor.");
    await box.fill("Typed over it.");
    await page.locator("#conflict", { hasText: unit + " changed elsewhere" }).waitFor();
    await reload("Changed in an editor.");
    const offered = page.locator('#kept .keptitem[data-field="Instructions of writer"]');
    check(await offered.isVisible() && await offered.locator("pre").textContent() === "Typed over it.",
      "the notice after a clash: " + await text(page, "#kept"));
    await page.click('[data-agent="writer"] .box');
    check(await page.locator("#inspector textarea").inputValue() === "Changed in an editor.", "the inspector does not show the file's text");
    await offered.locator("button", { hasText: "Apply mine" }).click();
    await waitFor(() => prompt() === "Typed over it.", 30000, "the applied text is not in the file:\n" + read(unit));
    await settled(page);
  },

  // Two tabs change the same field: the tab that reloads shows the file's
  // version, and its notice names the field and offers what was typed
  // there, which reaches the file only once applied. The same for a unit's
  // instructions.
  async clash(browser) {
    const a = await openEditor(browser);
    const b = await openEditor(browser);
    expectFailure("PUT", "/api/workflow", 409);
    expectFailure("PUT", "/api/unit", 409);
    const description = (p) => p.locator("#inspector input").nth(1);
    await a.click("#canvas", { position: { x: 5, y: 5 } });
    await description(a).fill("Written in tab A");
    await settled(a);
    await b.click("#canvas", { position: { x: 5, y: 5 } });
    await description(b).fill("Written in tab B");
    await b.locator("#conflict").waitFor();
    await b.click("#conflictreload");
    const item = b.locator('#kept .keptitem[data-field="Description"]');
    await item.waitFor();
    await settled(b);
    check(await item.locator("pre").textContent() === "Written in tab B", "the notice offers: " + await item.textContent());
    check((await item.textContent()).includes("kelto-compose.yaml"), "the notice does not name the file: " + await item.textContent());
    check(await description(b).inputValue() === "Written in tab A", "tab B shows " + await description(b).inputValue());
    check(/description: Written in tab A/.test(read("kelto-compose.yaml")), "the reload wrote over tab A's text:\n" + read("kelto-compose.yaml"));
    await shot(b, "clash-notice");
    await item.locator("button", { hasText: "Apply mine" }).click();
    await b.locator("#kept").waitFor({ state: "hidden" });
    await settled(b);
    check(/description: Written in tab B/.test(read("kelto-compose.yaml")), "the applied text is not saved:\n" + read("kelto-compose.yaml"));

    const unit = "agents/writer/kelto.yaml";
    const prompt = () => (/system_prompt: (.*)/.exec(read(unit)) || [])[1];
    await a.click('[data-agent="writer"] .box');
    await a.locator("#inspector textarea").fill("Instructions of tab A.");
    await settled(a);
    await b.click('[data-agent="writer"] .box');
    await b.locator("#inspector textarea").fill("Instructions of tab B.");
    await b.locator("#conflict", { hasText: unit + " changed elsewhere" }).waitFor();
    await b.click("#conflictreload");
    const offered = b.locator('#kept .keptitem[data-field="Instructions of writer"]');
    await offered.waitFor();
    await settled(b);
    check(await offered.locator("pre").textContent() === "Instructions of tab B.", "the notice offers: " + await offered.textContent());
    check((await offered.textContent()).includes(unit), "the notice does not name the unit file: " + await offered.textContent());
    check(prompt() === "Instructions of tab A.", "the reload wrote over tab A's instructions:\n" + read(unit));
    await b.click('[data-agent="writer"] .box');
    check(await b.locator("#inspector textarea").inputValue() === "Instructions of tab A.", "tab B shows its own instructions");
    await offered.locator("button", { hasText: "Copy" }).click();
    await offered.locator("button", { hasText: "Apply mine" }).click();
    await waitFor(() => prompt() === "Instructions of tab B.", 30000, "the applied instructions are not saved:\n" + read(unit));
    await settled(b);
  },

  // The studio killed while the page is open: the page says so within
  // five seconds, keeps what is typed then in the browser, and offers it
  // once the link of a new studio on the same address is opened.
  async restart(browser) {
    const page = await openEditor(browser);
    await page.click("#canvas", { position: { x: 5, y: 5 } });
    studioGone = true;
    process.kill(P.studio_pid, "SIGKILL");
    const typed = "Typed while Studio was away";
    await page.locator("#inspector input").nth(1).fill(typed);
    await page.click('[data-agent="writer"] .box');
    await page.locator("#inspector textarea").fill("Instructions typed while it was away.");
    await page.locator("#lost").waitFor({ timeout: 5000 });
    check((await text(page, "#lost")).startsWith("Studio is not running"), "the notice: " + await text(page, "#lost"));
    check(await text(page, "#chip") !== "Ready to run", "the chip while Studio is away: " + await text(page, "#chip"));
    check(await page.isDisabled("#runbtn"), "Run is enabled while Studio is away");
    await shot(page, "studio-lost");

    const port = new URL(P.link).port;
    const next = await startStudio("127.0.0.1:" + port);
    try {
      // Until the new link is opened, the page's token is refused.
      expectFailure("GET", "/api/ping", 401);
      await page.waitForFunction(() => /started again/.test(document.getElementById("lost").textContent), null, { timeout: 30000 });
      await page.goto(next.link);
      const offered = page.locator('#kept .keptitem[data-field="Description"]');
      await offered.waitFor({ timeout: 30000 });
      await ready(page);
      studioGone = false;
      check(await page.isHidden("#lost"), "the notice stays with the new link");
      check(await offered.locator("pre").textContent() === typed, "offered: " + await offered.textContent());
      const instructions = page.locator('#kept .keptitem[data-field="Instructions of writer"]');
      check(await instructions.locator("pre").textContent() === "Instructions typed while it was away.", "offered: " + await text(page, "#kept"));
      check(!read("kelto-compose.yaml").includes(typed), "the kept text was saved before it was applied");
      await shot(page, "offered");
      await page.click("#keptall");
      await page.locator("#kept").waitFor({ state: "hidden" });
      await settled(page);
      check(read("kelto-compose.yaml").includes("description: " + typed), "the applied text is not in the file:\n" + read("kelto-compose.yaml"));
      check(read("agents/writer/kelto.yaml").includes("system_prompt: Instructions typed while it was away."),
        "the applied instructions are not in the unit:\n" + read("agents/writer/kelto.yaml"));
      check(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("studio.draft.")).length) === 0,
        "the kept changes stay in the browser");
    } finally {
      await stopStudio(next.child);
    }
  },

  // Small windows: at 800x600 and at a phone's 390x844 the controls, the
  // run sheet's input and its close button, the welcome's Start and the
  // folded side panels lie inside the window; at 800 wide the canvas keeps
  // a third of it.
  async small(browser) {
    for (const [w, ht] of [[800, 600], [390, 844]]) {
      const size = w + "x" + ht;
      const page = await newPage(browser, { width: w, height: ht });
      await page.goto(P.link);
      await ready(page);
      if (await page.isVisible("#apps")) {
        check(await inWindow(page, "#appnav [data-view=workflows]"), size + ": Workflows is outside the window");
        await page.click("#appnav [data-view=workflows]");
      }
      await page.locator("#welcome").waitFor();
      check(await inWindow(page, "#welcomeclose"), size + ": the welcome's Start is outside the window");
      check(await page.evaluate(() => document.activeElement.id) === "welcomeclose", size + ": the welcome does not take the focus");
      await shot(page, "welcome-" + size);
      await page.click("#welcomeclose");
      await page.click("#add");
      await page.locator('[data-agent="agent"]').waitFor();
      await settled(page);
      for (const sel of ["#add", "#runbtn", "#filebtn", "#themebtn", "#helpbtn", "#chip", "#modelsbtn"]) {
        check(await inWindow(page, sel), size + ": " + sel + " is outside the window or covered");
      }
      const canvas = await page.locator("#canvas").boundingBox();
      if (w === 800) check(canvas.width >= w / 3, size + ": the canvas is " + canvas.width + " wide");
      // The folded models panel opens over the canvas, inside the window.
      await page.click("#modelsbtn");
      await page.locator("#models").waitFor();
      check(await inWindow(page, "#modelsearch"), size + ": the models panel's search is outside the window");
      await page.keyboard.press("Escape");
      await page.locator("#models").waitFor({ state: "hidden" });
      if (w < 760) {
        await page.click("#inspectorbtn");
        await page.locator("#inspector").waitFor();
        check(await inWindow(page, "#inspector h2"), size + ": the inspector is outside the window");
        await page.keyboard.press("Escape");
        await page.locator("#inspector").waitFor({ state: "hidden" });
      } else {
        check(await inWindow(page, "#inspector h2"), size + ": the inspector is outside the window");
      }
      await page.click("#runbtn");
      await page.locator("#sheet").waitFor();
      const sheet = await page.locator("#sheet").boundingBox();
      const input = await page.locator("#runinput").boundingBox();
      check(input.width >= sheet.width / 2, `${size}: the run input is ${input.width} of ${sheet.width}`);
      for (const sel of ["#runinput", "#sheetrun", "#sheetclose"]) check(await inWindow(page, sel), size + ": " + sel + " is outside the window");
      await shot(page, "sheet-" + size);
      await page.click("#sheetclose");
      await page.click("#filebtn");
      check(await inWindow(page, "#fileclose"), size + ": the YAML panel's close is outside the window");
      await page.click("#fileclose");
      await page.click("#helpbtn");
      check(await inWindow(page, "#welcomeclose") && await inWindow(page, "#welcomeexample"), size + ": the welcome's buttons are outside the window");
      await page.keyboard.press("Escape");
      await page.context().close();
    }
  },

  // Every visible text and placeholder reads at 4.5:1 or more, in both
  // themes: the welcome, the editor with its inspector, models, problems,
  // file panel and a finished run, and Home.
  async contrast(browser) {
    const page = await newPage(browser);
    await page.goto(P.link);
    await ready(page);
    const walk = async (what) => {
      for (const theme of ["light", "dark"]) {
        // The theme button may lie under the welcome's backdrop.
        if (await page.evaluate(() => document.documentElement.dataset.theme) !== theme) await page.evaluate(() => toggleTheme());
        const bad = await lowContrast(page);
        check(!bad.length, `${what}, ${theme} theme:\n  ` + bad.join("\n  "));
        await shot(page, what + "-" + theme);
      }
    };
    if (await page.isVisible("#apps")) await page.click("#appnav [data-view=workflows]");
    await page.locator("#welcome").waitFor();
    await walk("welcome");
    await page.click("#welcomeclose");

    const good = page.locator(".card:not(.broken)").first();
    await good.locator("button").click();
    await good.locator(".result").waitFor({ timeout: 120000 });
    await page.click("#runbtn");
    await page.fill("#runinput", "tides");
    await page.click("#sheetrun");
    await page.locator("#runstatus", { hasText: "Finished in " }).waitFor({ timeout: 120000 });
    await page.locator('.runcard[data-agent="a"] details.given summary').click();
    await page.click('[data-agent="a"] .box');
    await walk("run");
    await page.click("#sheetclose");
    // A condition that does not read gives a problem to list.
    const twin = await page.locator("#canvas .twin").boundingBox();
    await page.mouse.click(twin.x + twin.width / 2, twin.y + twin.height / 2);
    await page.locator("#inspector h2", { hasText: "Link" }).waitFor();
    await page.locator("#inspector input").first().fill("a.ok &&");
    await page.locator("#chip", { hasText: "1 thing to fix" }).waitFor();
    await page.click("#chip");
    await page.locator("#problems .problem").waitFor();
    await page.click("#filebtn");
    await page.click("#folders summary");
    await walk("problems");
    await page.click("#appnav [data-view=home]");
    await page.waitForFunction(() => document.getElementById("readychip").textContent !== "…");
    await page.locator(".computer .pairs").waitFor();
    await walk("home");
  },

  // Keyboard only: the welcome takes the focus; an agent is selected,
  // moved, connected to another and that other deleted; Escape closes the
  // run sheet, the YAML panel and the problems list.
  async keyboard(browser) {
    const page = await newPage(browser);
    await page.goto(P.link);
    await ready(page);
    if (await page.isVisible("#apps")) {
      await tabTo(page, () => document.activeElement.dataset && document.activeElement.dataset.view === "workflows");
      await page.keyboard.press("Enter");
    }
    await page.locator("#welcome").waitFor();
    check(await page.evaluate(() => document.activeElement.id) === "welcomeclose", "the welcome does not take the focus");
    await page.keyboard.press("Escape");
    await page.locator("#welcome").waitFor({ state: "hidden" });

    const focused = (sel) => page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), sel);
    check(await tabTo(page, () => document.activeElement.matches('[data-agent="a"]')), "Tab never reaches agent a");
    check(await page.evaluate(() => S.sel && S.sel.agent === "a") && await text(page, "#inspector h2") === "Agent", "the focused agent is not selected");
    const before = await page.evaluate(() => S.layout.a);
    for (const key of ["ArrowRight", "ArrowRight", "ArrowRight", "ArrowDown"]) await page.keyboard.press(key);
    const after = await page.evaluate(() => S.layout.a);
    check(after.x === before.x + 30 && after.y === before.y + 10, "moved from " + JSON.stringify(before) + " to " + JSON.stringify(after));
    check(await focused('[data-agent="a"]'), "the moved agent lost the focus");
    await settled(page);
    await waitFor(() => JSON.parse(read(".keltovan/studio.json")).a.x === after.x, 30000, "the move is not saved: " + read(".keltovan/studio.json"));

    // Connected from the inspector, which Enter goes to.
    await page.keyboard.press("Enter");
    check(await page.evaluate(() => document.getElementById("inspector").contains(document.activeElement)), "Enter does not go to the inspector");
    check(await tabTo(page, () => document.activeElement.matches('select[aria-label="Send its answer to"]')), "no way to choose where a's answer goes");
    check(await page.evaluate(() => document.activeElement.value) === "b", "the choice: " + await page.evaluate(() => document.activeElement.value));
    await page.keyboard.press("Tab");
    check(await focused("#inspector button") && await page.evaluate(() => document.activeElement.textContent) === "Connect", "Tab does not reach Connect");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => S.spec.routing.some((r) => r.from === "a" && r.to === "b"));
    check(await focused('[data-link="0"]'), "the new link does not have the focus");
    await settled(page);
    check(/from: a\s+to: b/.test(read("kelto-compose.yaml")), "the link is not saved:\n" + read("kelto-compose.yaml"));
    // Its condition, typed in its inspector, does not read: a problem.
    await page.keyboard.press("Enter");
    check(await focused('#inspector input[placeholder="Always"]'), "Enter on the link does not go to its condition");
    await page.keyboard.type("a.ok &&");
    await page.locator("#chip", { hasText: "1 thing to fix" }).waitFor();

    // Each panel opened from the keyboard and closed with Escape.
    for (const [button, panel] of [["runbtn", "#sheet"], ["filebtn", "#filepanel"], ["chip", "#problems"]]) {
      check(await tabTo(page, (id) => document.activeElement.id === id, button), "Tab never reaches #" + button);
      await page.keyboard.press("Enter");
      await page.locator(panel).waitFor();
      await page.keyboard.press("Escape");
      await page.locator(panel).waitFor({ state: "hidden" });
      check(await page.evaluate((id) => document.activeElement.id === id, button), "the focus does not go back to #" + button);
    }

    // b, reached with Tab, deleted with its link.
    check(await tabTo(page, () => document.activeElement.matches('[data-agent="b"]')), "Tab never reaches agent b");
    await page.keyboard.press("Delete");
    await page.locator('[data-agent="b"]').waitFor({ state: "detached" });
    check(await page.evaluate(() => !S.spec.routing.length), "b's link stays");
    await settled(page);
    check(!/\bb:/.test(read("kelto-compose.yaml")), "b is still in the file:\n" + read("kelto-compose.yaml"));
  },

  // Making a unit never writes over one that exists: the example started
  // in a tab that has not seen another's, and "Create a chat unit" for an
  // agent whose unit folder already holds one.
  async creates(browser) {
    const b = await openEditor(browser);
    const a = await openEditor(browser);
    await a.click("#example");
    await a.locator('[data-agent="writer"]').waitFor();
    await settled(a);
    await a.click('[data-agent="researcher"] .box');
    await a.locator("#inspector textarea").fill("Notes of tab A.");
    await settled(a);

    expectFailure("PUT", "/api/unit", 409);
    await b.click("#example");
    await b.locator("#conflict").waitFor();
    await b.waitForFunction(() => S.spec.routing.length === 1);
    await b.evaluate(() => saves.unitWrite);
    check(read("agents/researcher/kelto.yaml").includes("system_prompt: Notes of tab A."),
      "B's example went over A's unit:\n" + read("agents/researcher/kelto.yaml"));
    check((await text(b, "#conflicttext")).startsWith("agents/researcher/kelto.yaml changed elsewhere"),
      "B's notice: " + await text(b, "#conflicttext"));

    // writer no longer refers to its own unit, then asks for a new one.
    const writer = read("agents/writer/kelto.yaml");
    await a.click('[data-agent="writer"] .box');
    await a.click("#inspector summary");
    await a.locator("#inspector details input[type=text]").first().fill("./writer");
    await settled(a);
    await a.click("#canvas", { position: { x: 5, y: 5 } });
    await a.click('[data-agent="writer"] .box');
    await a.click("text=Create a chat unit for this agent");
    await a.locator("#status", { hasText: "Not saved" }).waitFor();
    check(read("agents/writer/kelto.yaml") === writer, "the existing unit was written over:\n" + read("agents/writer/kelto.yaml"));
    check(await a.evaluate(() => S.spec.agents.writer.unit) === "./writer", "the agent's unit became its own anyway");
  },

  // A read of a unit that comes back after this page's own write of it
  // does not put the older version back: the next edit is saved.
  async lateread(browser) {
    const page = await openEditor(browser);
    let answered, release;
    const read1 = new Promise((r) => { answered = r; });
    const held = new Promise((r) => { release = r; });
    await page.route((u) => u.pathname === "/api/unit", async (route) => {
      if (route.request().method() !== "GET") return route.continue();
      const response = await route.fetch();
      answered();
      await held;
      await route.fulfill({ response });
    });
    await page.click('[data-agent="writer"] .box');
    const reading = page.evaluate(() => fetchUnit("writer"));
    await read1;
    const box = page.locator("#inspector textarea");
    await box.fill("Saved while a read was on its way.");
    await settled(page);
    release();
    await reading;
    await box.fill("Saved after it.");
    await page.waitForFunction(() => !saves.unitTimer && ["Saved", "Changed elsewhere"].includes(document.getElementById("status").textContent));
    await page.evaluate(() => saves.unitFlush);
    check(await page.isHidden("#conflict"), "the page's own write counted as a change elsewhere");
    check(read("agents/writer/kelto.yaml").includes("system_prompt: Saved after it."), "the last edit:\n" + read("agents/writer/kelto.yaml"));
  },

  // Instructions typed just before Run reach the run.
  async typedrun(browser) {
    const page = await openEditor(browser);
    await page.click('[data-agent="writer"] .box');
    await page.click("#runbtn");
    await page.fill("#runinput", "tides");
    await page.locator("#inspector textarea").fill(P.instructions);
    await page.click("#sheetrun");
    await page.locator("#runstatus", { hasText: "Finished in " }).waitFor({ timeout: 120000 });
    // What the engine was given: its arguments (the system prompt) and prompt.
    const given = fs.readFileSync(P.fake_log, "utf8").trim().split("\n").map((l) => { const j = JSON.parse(l); return j.argv.concat([j.prompt]).join(" "); });
    check(given.length === 1 && given[0].includes(P.instructions), "the run was given: " + JSON.stringify(given));
  },

  // A page closed right after a move or an edit keeps it.
  async leaving(browser) {
    // A description typed in the last instant: the page goes before any
    // render could answer.
    const quick = await openEditor(browser);
    await quick.route((u) => u.pathname === "/api/render", () => {});
    await quick.click("#canvas", { position: { x: 5, y: 5 } });
    await quick.locator("#inspector input").nth(1).fill("Typed in the last instant");
    await quick.close();
    await waitFor(() => read("kelto-compose.yaml").includes("description: Typed in the last instant"), 30000,
      "the last edit was lost:\n" + read("kelto-compose.yaml"));

    const page = await openEditor(browser);
    const before = JSON.parse(read(".keltovan/studio.json")).writer;
    await moveAgent(page, "writer", 200, 150);
    await page.click('[data-agent="writer"] .box');
    await page.locator("#inspector textarea").fill(P.instructions);
    const moved = await page.evaluate(() => S.layout.writer);
    check(moved.x !== before.x && moved.y !== before.y, "the agent did not move: " + JSON.stringify(moved));
    await page.close();
    await waitFor(() => { try { return JSON.parse(read(".keltovan/studio.json")).writer.x === moved.x; } catch (e) { return false; } },
      30000, "the move was lost: " + read(".keltovan/studio.json"));
    await waitFor(() => read("agents/writer/kelto.yaml").includes(P.instructions), 30000,
      "the instructions were lost:\n" + read("agents/writer/kelto.yaml"));
    const again = await openEditor(browser);
    const shown = await again.evaluate(() => S.layout.writer);
    check(shown.x === moved.x && shown.y === moved.y, "reopened at " + JSON.stringify(shown) + ", moved to " + JSON.stringify(moved));

    // While a save fails, leaving asks first; staying keeps the page.
    const file = path.join(P.project, "kelto-compose.yaml");
    const kept = read("kelto-compose.yaml");
    fs.rmSync(file);
    fs.mkdirSync(file);
    expectFailure("PUT", "/api/workflow", 422);
    await again.click("#canvas", { position: { x: 5, y: 5 } });
    await again.locator("#inspector input").nth(1).fill("Not to be lost");
    await again.locator("#status", { hasText: "Not saved" }).waitFor();
    leaveWarnings = 0;
    await again.close({ runBeforeUnload: true });
    await waitFor(() => leaveWarnings === 1, 30000, "no warning before leaving a failing save");
    check(!again.isClosed(), "the page went despite staying");
    fs.rmdirSync(file);
    fs.writeFileSync(file, kept);
  },

  // Readable delete buttons in both themes, two new agents side by side,
  // and a run sheet that leaves an open card open.
  async looks(browser) {
    const page = await openEditor(browser);
    await page.click("#add");
    await page.locator('[data-agent="agent"]').waitFor();
    await page.click("#add");
    await page.locator('[data-agent="agent2"]').waitFor();
    const [p1, p2] = await page.evaluate(() => [S.layout.agent, S.layout.agent2]);
    check(Math.abs(p1.x - p2.x) >= 236 || Math.abs(p1.y - p2.y) >= 108, "the new agents overlap: " + JSON.stringify([p1, p2]));
    // The first one's output port takes a link without a move first.
    await pointerDrag(page, page.locator('[data-port="agent"]'), page.locator('[data-agent="agent2"] .box'));
    await page.waitForFunction(() => S.spec.routing.length === 1);
    await shot(page, "two-agents");
    for (const theme of ["light", "dark"]) {
      if (await page.evaluate(() => document.documentElement.dataset.theme) !== theme) await page.click("#themebtn");
      for (const [sel, label] of [[{ agent: "agent" }, "Delete agent"], [{ link: 0 }, "Delete link"]]) {
        await page.evaluate((x) => select(x), sel);
        const button = `#inspector button:text-is("${label}")`;
        const c = await colours(page, button);
        const ratio = contrast(c.fg, c.bg);
        check(ratio >= 4.5, `${label} in the ${theme} theme: ${c.fg} on ${c.bg}, ${ratio.toFixed(2)}`);
      }
      await shot(page, "delete-" + theme);
    }

    // A model below 1 GB is sized in MB.
    const facts = await text(page, ".card:not(.broken) .drag .small");
    check(/ · \d+ MB$/.test(facts), "the tiny model's size: " + facts);

    // The agents run; "What it was given" opened while the first one works
    // stays open.
    await page.click('[data-agent="agent"] .box');
    await page.locator(".card:not(.broken) .drag").first().click();
    await page.click('[data-agent="agent2"] .box');
    await page.locator(".card:not(.broken) .drag").first().click();
    await settled(page);
    await page.click("#runbtn");
    await page.fill("#runinput", "slowly please");
    await page.click("#sheetrun");
    const given = page.locator('.runcard[data-agent="agent"] details.given');
    await given.waitFor({ timeout: 120000 });
    await given.locator("summary").click();
    await page.locator('.runcard[data-agent="agent"] pre').last().selectText();
    await page.waitForTimeout(3000);
    check(await page.evaluate(() => S.run && S.run.running), "the run ended within 3 s");
    check(await given.evaluate((d) => d.open), "What it was given was folded again");
    check(await page.evaluate(() => String(getSelection())) !== "", "the selection in the card was lost");
    await shot(page, "sheet-open");
    await page.click("#sheetstop");
    await page.locator("#runstatus", { hasText: "Stopped" }).waitFor();
  },

  // A rename moves routes, depends_on and layout and keeps the unit.
  async rename(browser) {
    const page = await openEditor(browser);
    await page.click('[data-agent="a"] .box');
    const nameField = page.locator("#inspector input").first();
    await nameField.fill("n".repeat(65));
    await nameField.press("Tab");
    await page.waitForFunction(() => document.getElementById("status").textContent === "Use at most 64 characters");
    check(await nameField.inputValue() === "a", "the field keeps " + await nameField.inputValue());
    await nameField.fill("first");
    await nameField.press("Tab");
    await page.locator('[data-agent="first"]').waitFor();
    await settled(page);
    const wf = read("kelto-compose.yaml");
    check(/first:\s+unit: \.\/agents\/a\b/.test(wf), "the renamed agent's unit:\n" + wf);
    check(/depends_on:\s+- first/.test(wf), "depends_on not renamed:\n" + wf);
    check(/from: first\s+to: b/.test(wf), "route not renamed:\n" + wf);
    check(!/\ba:\s/.test(wf.replace(/^[^\n]*\n/, "")), "the old name remains:\n" + wf);
    const layout = JSON.parse(read(".keltovan/studio.json"));
    check(layout.first && layout.first.x === 111 && layout.first.y === 222 && !layout.a, "layout: " + JSON.stringify(layout));
    await shot(page, "renamed");
  },

  // Diagnostics with a cycle, and problem clicks.
  async problems(browser) {
    const page = await openEditor(browser);
    check(await text(page, "#chip") === "2 things to fix", "chip: " + await text(page, "#chip"));
    check(await page.locator("#canvas .link.marked").count() === 2, "marked links: " + await page.locator("#canvas .link.marked").count());
    await page.click("#chip");
    await page.locator("#problems .problem").first().waitFor();
    await page.locator("#problems .problem", { hasText: "dependency cycle" }).click();
    check(await page.locator("#canvas .agent.selected").getAttribute("data-agent") === "a", "the problem did not select its agent");
    check(await text(page, "#inspector h2") === "Agent", "the inspector does not show the agent");
    await shot(page, "cycle");
  },

  // A workflow file that cannot be read is never written.
  async broken(browser) {
    const page = await openEditor(browser);
    check(await page.isVisible("#banner"), "no banner");
    check((await text(page, "#banner")).startsWith("kelto-compose.yaml cannot be read, so Studio will not change it."), "banner text");
    check(await page.isDisabled("#runbtn"), "Run is enabled");
    check(await text(page, "#chip") === "Can't read the file", "chip: " + await text(page, "#chip"));
    check(await page.isVisible("#problems"), "problems are not open");
    check((await text(page, "#filetext")) === P.yaml, "the file panel does not show the file");
    await page.click("#add");
    await page.keyboard.press("Delete");
    // One heartbeat after the tries: any save would have been sent by then.
    const pings = requestLog.filter((l) => l.startsWith("GET /api/ping")).length;
    await page.waitForResponse((r) => r.url().endsWith("/api/ping"), { timeout: 15000 });
    check(requestLog.filter((l) => l.startsWith("GET /api/ping")).length > pings, "no heartbeat");
    check(!requestLog.some((l) => l.startsWith("PUT /api/workflow")), "the page saved the workflow");
    check(fs.readFileSync(path.join(P.project, "kelto-compose.yaml"), "utf8") === P.yaml, "the file changed");
    await shot(page, "broken");
  },

  // Names from the file and from model files stay text.
  async hostile(browser) {
    const page = await openEditor(browser);
    const name = "<img src=x onerror=alert(1)>";
    await page.locator("#canvas text.name").first().waitFor();
    // Cut to the width of its box, never over its port: this name and a
    // long one of wide letters.
    const names = await page.evaluate(() => [...document.querySelectorAll("#canvas .agent")].map((g) => ({
      name: g.getAttribute("data-agent"), shown: g.querySelector("text.name").textContent,
      right: g.querySelector("text.name").getBBox().x + g.querySelector("text.name").getBBox().width })));
    check(names.length === 2, "agents drawn: " + JSON.stringify(names));
    for (const n of names) {
      check(n.shown === n.name || (n.shown.endsWith("…") && n.name.startsWith(n.shown.slice(0, -1))), "the name is not shown as text: " + JSON.stringify(n));
      check(n.right <= 236 - 7, "the name runs over its port: " + JSON.stringify(n));
    }
    check(names.some((n) => n.name === name), "the hostile name is not an agent: " + JSON.stringify(names));
    check(names.some((n) => n.shown.endsWith("…") && n.shown.length > 3), "the long name is not cut: " + JSON.stringify(names));
    await page.click(`#canvas .agent[data-agent="${name}"] .box`);
    check(await page.locator("#inspector input").first().inputValue() === name, "the inspector's name field");
    check((await text(page, "#modellist")).includes(name), "the model file's name is not shown as text");
    check(await page.locator("img").count() === 0, "a name became an element");
    await page.click("#chip");
    await page.locator("#problems .problem").first().waitFor();
    check((await text(page, "#problems")).includes(name), "the problem does not name the agent as text");
    check(await page.locator("img").count() === 0, "a problem became an element");
    await shot(page, "hostile");
  },

  // A run from the example, a stopped run, and a run whose stream breaks off.
  async runs(browser) {
    const page = await openEditor(browser);
    await page.click("#example");
    await page.locator('[data-agent="writer"]').waitFor();
    await settled(page);
    check(read("agents/researcher/kelto.yaml").includes(P.model_ref), "the example's model:\n" + read("agents/researcher/kelto.yaml"));
    await page.click("#runbtn");
    await page.fill("#runinput", "tides");
    await page.click("#sheetrun");
    await page.locator("#runstatus", { hasText: "Finished in " }).waitFor({ timeout: 120000 });
    for (const agentName of ["researcher", "writer"]) {
      const card = page.locator(`.runcard[data-agent="${agentName}"]`);
      check((await card.locator(".mark").textContent()) === "✓", agentName + " card: " + await card.textContent());
      check((await card.textContent()).includes("Answer"), agentName + " has no answer");
    }
    check(/Finished in [0-9.]+ m?s$/.test(await text(page, "#runstatus")), "status: " + await text(page, "#runstatus"));
    check(await page.locator("#canvas .link.fired").count() === 1, "the fired link is not shown");
    await shot(page, "finished");

    // Agents renamed while a run is shown keep what it did: writer while
    // the first agent works, researcher once the run is over.
    const renameTo = async (from, to) => {
      await page.click(`[data-agent="${from}"] .box`);
      await page.locator("#inspector input").first().fill(to);
      await page.locator("#inspector input").first().press("Tab");
      await page.locator(`#canvas [data-agent="${to}"]`).waitFor();
    };
    const marks = async (name) => ({ box: await page.getAttribute(`#canvas [data-agent="${name}"]`, "class"),
      card: await text(page, `.runcard[data-agent="${name}"] .mark`) });
    await page.fill("#runinput", "wait for me");
    await page.click("#sheetrun");
    await page.locator('.runcard[data-agent="researcher"] .spin').waitFor({ timeout: 60000 });
    await renameTo("writer", "author");
    fs.writeFileSync(P.release, "");
    await page.locator("#runstatus", { hasText: "Finished in " }).waitFor({ timeout: 120000 });
    let m = await marks("author");
    check(/\bst-done\b/.test(m.box) && m.card === "✓", "the agent renamed during the run: " + JSON.stringify(m));
    check(await page.locator('.runcard[data-agent="writer"]').count() === 0, "a card under the old name");
    await renameTo("researcher", "scout");
    m = await marks("scout");
    check(/\bst-done\b/.test(m.box) && m.card === "✓", "the agent renamed after the run: " + JSON.stringify(m));
    check(await page.locator("#canvas .link.fired").count() === 1, "the fired link lost its mark");
    await shot(page, "renamed-in-run");

    // A slow answer, stopped: nothing is left working.
    await page.fill("#runinput", "slowly please");
    await page.click("#sheetrun");
    await page.locator('.runcard[data-agent="scout"] .spin').waitFor();
    await page.click("#sheetstop");
    await page.locator("#runstatus", { hasText: "Stopped" }).waitFor();
    check((await text(page, "#runcards")).includes("Stopped."), "no stop message: " + await text(page, "#runcards"));
    await page.waitForFunction(() => !S.busy);
    check(await page.locator("#runcards .spin").count() === 0, "a spinner after Stop");
    check(await text(page, '[data-agent="scout"] text.state') === "Stopped", "the stopped agent says " + await text(page, '[data-agent="scout"] text.state'));
    await shot(page, "stopped");
    // The server ends the child once the request is gone.
    await waitFor(() => !composeChildren(P.project).length, 30000, "the run's child is still there");

    // An engine's failure: the line that says what went wrong first, its
    // last lines kept below.
    await page.fill("#runinput", "too long please");
    await page.click("#sheetrun");
    const failed = page.locator('.runcard[data-agent="scout"]');
    await failed.locator(".cause").waitFor({ timeout: 120000 });
    check(await text(page, '.runcard[data-agent="scout"] .cause') === "main: error: prompt is too long (5021 tokens, max 2044)",
      "the cause: " + await text(page, '.runcard[data-agent="scout"] .cause'));
    check((await failed.locator("details.log pre").textContent()).includes("chat template:"), "the engine's last lines are gone: " + await failed.textContent());
    await shot(page, "failed");
  },

  // Run in two tabs on a hand-written workflow: the second tab saves the
  // very text the first one saved, which is no change elsewhere.
  async tworuns(browser) {
    const a = await openEditor(browser);
    const b = await openEditor(browser);
    for (const page of [a, b]) {
      await page.click("#runbtn");
      await page.fill("#runinput", "tides");
      await page.click("#sheetrun");
      await page.locator("#runstatus", { hasText: "Finished in " }).waitFor({ timeout: 120000 });
      check(await page.isHidden("#conflict"), "a false change elsewhere: " + await text(page, "#conflicttext"));
    }
    check(!read("kelto-compose.yaml").includes("# by hand"), "the workflow was not saved:\n" + read("kelto-compose.yaml"));
  },

  // A run whose child prints no "done" line ends with the server's closing line.
  async cutoff(browser) {
    const page = await openEditor(browser);
    await page.click("#runbtn");
    await page.click("#sheetrun");
    await page.locator("#runstatus", { hasText: "Stopped" }).waitFor({ timeout: 120000 });
    const cards = await text(page, "#runcards");
    check(cards.includes(P.error_part), "the closing line's error is not shown: " + cards);
    await shot(page, "cutoff");
  },

  // Home, the Hub with its filters, an app's detail and a plan that cannot
  // be installed, on a host without an inference engine.
  async hub(browser) {
    const page = await newPage(browser);
    await page.goto(P.link);
    await ready(page);
    check(await page.isVisible("#apps .view-home"), "a fresh start does not open Home");
    check(!(await page.isVisible("#welcome")), "the editor's welcome is shown over Home");
    check(!(await page.isVisible("#runbtn")), "the editor's controls are shown in apps mode");
    const chip = page.locator("#readychip");
    await page.waitForFunction(() => document.getElementById("readychip").textContent !== "…");
    check(await chip.textContent() === "Setup needed", "the chip without an engine: " + await chip.textContent());
    check((await chip.getAttribute("title") || "").startsWith("Apps need an inference engine."), "the chip's tooltip: " + await chip.getAttribute("title"));
    const catalogPair = page.locator(".pairs dt:text-is('Hub catalog') + dd");
    await catalogPair.waitFor();
    check(await catalogPair.textContent() === "Not downloaded yet; open the Hub to get it.", "Home's catalog line: " + await catalogPair.textContent());
    check((await text(page, ".pairs dt:text-is('Inference engine') + dd")).startsWith("Not installed yet. Installing an app downloads llama.cpp "),
      "Home's engine line: " + await text(page, ".pairs dt:text-is('Inference engine') + dd"));
    check((await text(page, ".homeapps")).startsWith("No apps yet."), "Home's apps: " + await text(page, ".homeapps"));
    await shot(page, "home");

    // A verified copy is stored now; the Hub shows it.
    fs.mkdirSync(P.cache_dir, { recursive: true });
    for (const f of fs.readdirSync(P.cache_from)) fs.copyFileSync(path.join(P.cache_from, f), path.join(P.cache_dir, f));
    await page.click("#appnav [data-view=hub]");
    await page.locator("#apps .appcard").nth(2).waitFor();
    check(await page.getAttribute("#appnav [data-view=hub]", "aria-current") === "page", "Hub is not marked as the current view");
    const status = await text(page, ".hubstatus");
    check(/^Showing the catalog verified .+ · signed, sequence 3\.$/.test(status), "status line: " + status);
    await sameList(page, ["Meeting Notes", "Log Doctor", "Web Fetcher"], "cards");
    const fetcher = page.locator('.appcard[data-app="gamma/fetch"]');
    check(await fetcher.locator(".appsummary").textContent() === P.hostile, "the summary is not shown as text");
    check(await page.locator("img").count() === 0, "a summary became an element");
    const logs = page.locator('.appcard[data-app="beta/logs"]');
    check((await logs.textContent()).includes("Not available here"), "the Ollama card: " + await logs.textContent());
    check((await page.locator('.appcard[data-app="acme/notes"]').textContent()).includes("Runs on this computer"), "the notes card");

    await page.fill(".hubsearch", "OPERATIONS");
    await sameList(page, ["Log Doctor"], "search by category");
    await page.fill(".hubsearch", "gamma");
    await sameList(page, ["Web Fetcher"], "search by publisher");
    await page.fill(".hubsearch", "nothing like it");
    check((await text(page, "#apps .appcards")) === "No apps match.", "no match: " + await text(page, "#apps .appcards"));
    await page.fill(".hubsearch", "");
    await page.check(".hubcompatible");
    await sameList(page, ["Meeting Notes", "Web Fetcher"], "only what runs here");
    await page.selectOption(".hubcategory", "research");
    await sameList(page, ["Web Fetcher"], "category and compatible");
    check(JSON.stringify(await page.locator(".hubcategory option").allTextContents()) ===
      JSON.stringify(["All categories", "operations", "research", "writing"]), "categories");
    await shot(page, "hub-filtered");

    // Nothing serves the catalog's address: the stored copy stays, with a warning.
    await page.click("text=Check for updates");
    const warning = page.locator(".hubstatus.warning");
    await warning.waitFor({ timeout: 30000 });
    const warn = await warning.textContent();
    check(/^Could not check for updates \(.+\)\. Showing the copy verified .+\.$/s.test(warn), "refresh warning: " + warn);
    await sameList(page, ["Meeting Notes", "Log Doctor", "Web Fetcher"], "cards after a failed refresh");
    await shot(page, "refresh-failed");

    // An app that cannot run here: its Install is disabled, with the reason.
    await logs.click();
    await page.locator("#apps .view-detail h1").waitFor();
    check(await page.getAttribute("#appnav [data-view=hub]", "aria-current") === "page", "the detail view does not mark Hub");
    check(await page.isDisabled("#apps .view-detail button:text-is('Install')"), "Install of an app that cannot run here");
    check((await text(page, "#apps .view-detail .reason")) === "This release runs a model from Ollama, which is not installed on this computer.",
      "the reason: " + await text(page, "#apps .view-detail .reason"));
    check((await text(page, ".pairs dt:text-is('Download') + dd")) === "379 MB model from Ollama, pinned by SHA-256",
      "the download line: " + await text(page, ".pairs dt:text-is('Download') + dd"));

    // A plan with blockers cannot be confirmed.
    await page.click("text=‹ Hub");
    await page.locator('.appcard[data-app="gamma/fetch"]').click();
    await page.click("#apps .view-detail button:text-is('Install')");
    const sheet = page.locator("#appsheet");
    const main = sheet.locator("button.primary");
    await main.waitFor({ timeout: 30000 });
    check(await main.textContent() === "Cannot install" && await main.isDisabled(), "the plan's button: " + await main.textContent());
    const errors = await sheet.locator(".error").allTextContents();
    check(errors.includes("This app asks for access Studio does not grant yet (network, API_KEY). Install it with the kelto command instead."),
      "blockers: " + JSON.stringify(errors));
    check((await sheet.locator("h2").textContent()) === "Install Web Fetcher 0.3.0", "the plan's title: " + await sheet.locator("h2").textContent());
    check(await page.locator("img").count() === 0, "the plan made an element");
    await shot(page, "plan-blocked");
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "hidden" });

    // A file larger than any app source is refused before it is sent.
    await page.click("#appnav [data-view=myapps]");
    await page.locator("text=Nothing installed yet.").waitFor();
    const big = path.join(outDir, "hub-too-large.tar.gz");
    fs.writeFileSync(big, "");
    fs.truncateSync(big, 16777217);
    await page.setInputFiles("#apps .sourcefile", big);
    await sheet.locator("h2", { hasText: "Cannot install from this file" }).waitFor();
    check(await text(page, "#appsheet .error") === "That file is larger than an app source can be (16 MB).", "a large file: " + await text(page, "#appsheet .error"));
    check(!requestLog.some((l) => l.startsWith("POST /api/hub/import")), "a large file was sent");
    fs.rmSync(big);
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "hidden" });

    // The view is remembered; Home now counts the stored catalog.
    await page.reload();
    await ready(page);
    check(await page.isVisible("#apps .view-myapps"), "the stored view is not shown after a reload");
    await page.click("#readychip");
    await catalogPair.waitFor();
    await page.waitForFunction(() => !document.querySelector(".computer .muted"));
    check(/^3 app\(s\), verified .+/.test(await catalogPair.textContent()), "Home's catalog line: " + await catalogPair.textContent());
    // Workflows leaves apps mode and is remembered too.
    await page.click("#appnav [data-view=workflows]");
    check(await page.isVisible("#runbtn") && !(await page.isVisible("#apps")), "Workflows does not show the editor");
    check(await page.evaluate(() => localStorage.getItem("studio.view")) === "workflows", "Workflows is not remembered");
  },

  // A file imported and installed, a stopped update, an update, its tests,
  // going back and removing, all through the sheet.
  async jobs(browser) {
    const answers = (delay) => fs.writeFileSync(P.replies, JSON.stringify({ replies: [
      { match: "Say hello", text: delay ? "hello, said slowly enough to be stopped on the way" : "hello", delay_ms: delay } ] }));
    answers(0);
    const page = await newPage(browser);
    await page.goto(P.link);
    await ready(page);
    await page.waitForFunction(() => document.getElementById("readychip").textContent !== "…");
    check(await text(page, "#readychip") === "Ready", "the chip with an engine: " + await text(page, "#readychip"));
    check(await page.getAttribute("#readychip", "title") === "Everything needed to run apps is installed.", "the ready chip's tooltip");
    // The Hub stores the verified catalog an import is matched against.
    await page.click("#appnav [data-view=hub]");
    await page.locator("#apps .appcard").waitFor();
    await page.click("#appnav [data-view=myapps]");
    await page.locator("text=Nothing installed yet.").waitFor();

    const sheet = page.locator("#appsheet");
    const live = sheet.locator(".live");
    const row = (stage) => sheet.locator(`li[data-stage="${stage}"]`);
    const install = async (version, title, button) => {
      await page.setInputFiles("#apps .sourcefile", P.files[version]);
      await sheet.locator("h2", { hasText: title }).waitFor({ timeout: 30000 });
      const main = sheet.locator("button.primary");
      check(await main.textContent() === button, "the plan's button: " + await main.textContent());
      check((await text(page, "#appsheet .muted.small")).includes(" · from notes-" + version + ".tar.gz"), "the plan's note: " + await text(page, "#appsheet .muted.small"));
      await main.click();
      await sheet.locator(".stages").waitFor();
    };
    const closeSheet = async () => {
      await sheet.locator("button", { hasText: "Close" }).click();
      await sheet.waitFor({ state: "hidden" });
    };

    await install("1.0.0", "Install Meeting Notes 1.0.0", "Install");
    await live.filter({ hasText: "Installed, tested on this computer, and active." }).waitFor({ timeout: 120000 });
    check(await sheet.locator("li.st-done").count() === 7, "rows done: " + await sheet.locator("li.st-done").count());
    check((await text(page, "#appsheet .tests summary")) === "Acceptance tests: 1 passed, 0 failed on llama.cpp/cpu",
      "tests block: " + await text(page, "#appsheet .tests summary"));
    check(await sheet.locator("button", { hasText: "Open app" }).count() === 1, "no Open app button");
    await shot(page, "installed");
    await closeSheet();
    const card = page.locator('#apps .myapp[data-app="acme/notes"]');
    await card.waitFor();
    check((await card.textContent()).includes("v1.0.0") && (await card.textContent()).includes("Tests 1/1 · passed"), "the card: " + await card.textContent());

    // An update whose tests are stopped: the earlier version stays.
    answers(1500);
    await install("1.1.0", "Update Meeting Notes 1.1.0", "Install");
    await sheet.locator('li[data-stage="evaluate"].st-running').waitFor({ timeout: 120000 });
    await page.keyboard.press("Escape");
    check(await sheet.isVisible(), "Escape closed a followed job");
    check(await sheet.locator("button", { hasText: "Close" }).count() === 0, "a followed job can be closed");
    await shot(page, "following");
    await sheet.locator("button", { hasText: "Stop" }).click();
    await live.filter({ hasText: "Stopped." }).waitFor({ timeout: 60000 });
    check(await row("evaluate").getAttribute("class") === "stage st-failed", "the stopped row: " + await row("evaluate").getAttribute("class"));
    check(await row("activate").getAttribute("class") === "stage st-todo", "the row after it: " + await row("activate").getAttribute("class"));
    check((await text(page, "#appsheet .error")).startsWith("Stopped. Nothing was activated"), "the job's error: " + await text(page, "#appsheet .error"));
    check(await sheet.locator("button", { hasText: "Stop" }).count() === 0, "Stop stays after the end");
    await shot(page, "stopped");
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "hidden" });
    await page.click("#appnav [data-view=myapps]");
    await card.waitFor();
    check((await card.textContent()).includes("v1.0.0"), "the stopped update changed the app: " + await card.textContent());

    // The update again, then its tests.
    answers(0);
    await install("1.1.0", "Update Meeting Notes 1.1.0", "Install");
    await live.filter({ hasText: "Installed, tested on this computer, and active." }).waitFor({ timeout: 120000 });
    await closeSheet();
    await card.locator("button", { hasText: "Go back to 1.0.0" }).waitFor();
    check((await card.textContent()).includes("v1.1.0"), "the card after the update: " + await card.textContent());
    await card.locator("button", { hasText: "Run tests" }).click();
    await sheet.locator("h2", { hasText: "Testing Meeting Notes 1.1.0" }).waitFor();
    await live.filter({ hasText: "The acceptance tests passed on this computer." }).waitFor({ timeout: 120000 });
    check(await sheet.locator("li.st-done").count() === 3, "test rows done: " + await sheet.locator("li.st-done").count());
    await shot(page, "tested");
    await closeSheet();

    // Going back names the earlier version's own test run.
    await card.locator("button", { hasText: "Go back to 1.0.0" }).click();
    await sheet.locator("h2", { hasText: "Go back to Meeting Notes 1.0.0?" }).waitFor();
    const said = await text(page, "#appsheet p");
    check(said.startsWith("1.1.0 is kept, so you can switch back again. Its last run here: Tests 1/1 · passed"), "the go-back text: " + said);
    await sheet.locator("button.primary", { hasText: "Go back" }).click();
    await sheet.waitFor({ state: "hidden" });
    await card.locator("button", { hasText: "Go back to 1.1.0" }).waitFor();
    check((await card.textContent()).includes("v1.0.0"), "the card after going back: " + await card.textContent());

    // Removing: Cancel keeps it, Remove deletes it.
    await card.locator("button", { hasText: "Remove" }).click();
    await sheet.locator("h2", { hasText: "Remove Meeting Notes?" }).waitFor();
    check((await text(page, "#appsheet p")).startsWith("This deletes the app's installed files, including version 1.1.0. Files you gave it are not touched."),
      "the remove text: " + await text(page, "#appsheet p"));
    await shot(page, "remove");
    await sheet.locator("button", { hasText: "Cancel" }).click();
    await sheet.waitFor({ state: "hidden" });
    await card.locator("button", { hasText: "Remove" }).click();
    await sheet.locator("button.primary", { hasText: "Remove" }).click();
    await page.locator("text=Nothing installed yet.").waitFor();
    const list = spawnSync(P.kelto, ["hub", "list"], { encoding: "utf8", env: P.env });
    check(!list.stdout.includes("acme/notes"), "kelto hub list still shows the app: " + list.stdout + list.stderr);
  },

  // The workspace home and the formatters.
  async home(browser) {
    const page = await openEditor(browser);
    check(await page.isVisible("#home"), "the home is not shown");
    check(await page.isHidden("#welcome"), "the welcome opens over the list of workflows");
    for (const sel of ["#themebtn", "#appnav [data-view=hub]", "#helpbtn"]) check(await inWindow(page, sel), "the list of workflows covers " + sel);
    check(await text(page, "#homelead") === "Saved in " + P.workspace, "lead: " + await text(page, "#homelead"));
    check((await text(page, "#projects")).includes("Nothing here yet. Name your first workflow below."), "empty home");
    await page.fill("#homename", " demo ");
    await page.click("#homecreate");
    await page.waitForFunction(() => document.getElementById("crumb").textContent === "demo" && document.getElementById("home").hidden);
    // The welcome waited for a workflow to be open.
    await page.locator("#welcome").waitFor();
    await page.click("#welcomeclose");
    await page.click("#workflows");
    const card = page.locator('.project[data-project="demo"]');
    await card.waitFor();
    check((await card.textContent()).includes("Empty"), "the new project's card: " + await card.textContent());
    check(await page.isVisible("#homeclose"), "a home opened from the toolbar cannot be closed");
    expectFailure("POST", "/api/workspace/new", 409);
    await page.fill("#homename", "demo");
    await page.click("#homecreate");
    await page.locator("#homeerror", { hasText: "there is already a project called demo" }).waitFor();
    await shot(page, "home");
    await card.click();
    await page.waitForFunction(() => document.getElementById("home").hidden);
    check(await page.evaluate(() => localStorage.getItem("studio.project")) === "demo", "the project is not remembered");

    const got = await page.evaluate(() => {
      const now = Date.parse("2026-03-04T05:06:07Z");
      const at = (ms) => new Date(now - ms).toISOString();
      return {
        secs: [949, 950, 9999, 10000, 0, 61234].map(secs),
        cut: [cut("abcdef", 6), cut("abcdefg", 6), cut("", 3), cut("ééééé", 4)],
        ago: [at(0), at(59999), at(60000), at(3599999), at(3600000), at(86399999), at(86400000), at(3 * 86400000),
          "0001-01-01T00:00:00Z", "", at(-5000)].map((t) => ago(t, now)),
      };
    });
    const want = {
      secs: ["949 ms", "1.0 s", "10.0 s", "10 s", "0 ms", "61 s"],
      cut: ["abcdef", "abcde…", "", "ééé…"],
      ago: ["just now", "just now", "1 min ago", "59 min ago", "1 h ago", "23 h ago", "1 d ago", "3 d ago", "just now", "just now", "just now"],
    };
    check(JSON.stringify(got) === JSON.stringify(want), "formatters:\n got  " + JSON.stringify(got) + "\n want " + JSON.stringify(want));

    // "Try an example" from the list of workflows makes one of its own.
    await page.click("#workflows");
    await page.click("#helpbtn");
    await page.click("#welcomeexample");
    await page.locator('[data-agent="writer"]').waitFor();
    await page.locator('[data-agent="researcher"]').waitFor();
    check(await page.isHidden("#home") && await text(page, "#crumb") === "example", "the example opened in " + await text(page, "#crumb"));
    await settled(page);
    check(fs.existsSync(path.join(P.workspace, "example", "kelto-compose.yaml")), "the example is not saved");
  },

  // An installed app's own view: file checks in the page, a run with its
  // clock and Stop, a Markdown answer kept as text, both line-check notes,
  // samples, Save; then a documents app with the collection picker and an
  // unverified answer whose passages are copied.
  async apps(browser) {
    const page = await newPage(browser);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    await page.goto(P.link);
    await ready(page);
    const runs = () => requestLog.filter((l) => l.startsWith("POST /api/hub/app/run")).length;
    const open = async (id) => {
      await page.click("#appnav [data-view=myapps]");
      await page.locator(`.myapp[data-app="${id}"]`).waitFor();
      check(await page.isEnabled(`.myapp[data-app="${id}"] button:text-is('Open')`), id + " cannot be opened: " + await text(page, `.myapp[data-app="${id}"]`));
      await page.click(`.myapp[data-app="${id}"] button:text-is('Open')`);
      await page.locator("#apps .view-app form.appform").waitFor();
    };
    await open("acme/logs");
    check(await text(page, "#apps .view-app h1") === "Log Doctor", "title: " + await text(page, "#apps .view-app h1"));
    check((await text(page, ".appnote")).startsWith("Version 1.0.0 · model acme/tiny-chat/tiny-chat.gguf · not tested on this computer yet"),
      "note: " + await text(page, ".appnote"));
    check(await text(page, ".appform .or") === "or", "no 'or' between the one-of inputs");
    check(await text(page, "#apps .view-app h2") === "Diagnosis", "answer heading: " + await text(page, "#apps .view-app h2"));

    // Files refused in the page, before anything is sent.
    const chooser = page.locator(".field-file input[type=file]");
    const nameLine = page.locator(".field-file .filename");
    const refusals = [
      ["big.log", "big.log is 300 KB; the limit is 256 KB."],
      ["zero.log", "zero.log looks like a binary file, not text."],
      ["tool.exe", "Choose a .log or .txt file."],
    ];
    for (const [file, want] of refusals) {
      await chooser.setInputFiles(path.join(P.files, file));
      await page.waitForFunction((w) => document.querySelector(".field-file .filename").textContent === w, want, { timeout: 5000 }).catch(() => {});
      check(await nameLine.textContent() === want, file + ": " + await nameLine.textContent());
    }
    await shot(page, "app-refused-file");
    check(runs() === 0, "a refused file was sent: " + runs());

    // A run with its clock, stopped.
    await page.fill(".field-textarea textarea", "answer slowly");
    await page.click("button.submit");
    const area = page.locator(".answerarea");
    await page.waitForFunction(() => /^Working on this computer… [1-9]\d* s$/.test(document.querySelector(".answerarea").textContent), null, { timeout: 10000 })
      .catch(() => {});
    check(/^Working on this computer… [1-9]\d* s$/.test(await area.textContent()), "the clock: " + await area.textContent());
    check(await page.isDisabled("button.submit") && await page.isVisible("button.stop"), "Submit and Stop while running");
    await shot(page, "app-working");
    await page.click("button.stop");
    await page.locator(".answerarea .stopped").waitFor();
    check(await area.textContent() === "Stopped.", "after Stop: " + await area.textContent());
    check(!(await page.isDisabled("button.submit")) && !(await page.isVisible("button.stop")), "Submit again after Stop");
    // The stopped child lets the studio go before the next run.
    await new Promise((r) => setTimeout(r, 1500));

    // Another view does not stop a run: the form drawn again keeps Submit
    // off until that run ends.
    await page.fill(".field-textarea textarea", "answer slowly");
    await page.click("button.submit");
    await page.locator(".answerarea .working").waitFor();
    await open("acme/logs");
    check(await page.isDisabled("button.submit"), "Submit while the earlier run goes on");
    await page.waitForFunction(() => !document.querySelector("button.submit").disabled, null, { timeout: 30000 });

    // Markdown from the model stays text.
    await page.fill(".field-textarea textarea", "markup please");
    await page.click("button.submit");
    await page.locator(".answerarea .answer").waitFor({ timeout: 30000 });
    check(await page.locator(".answerarea img").count() === 0 && await page.locator("img").count() === 0, "the reply made an image");
    check(await page.locator(".answerarea .markdown .mdheading").count() === 1, "headings: " + await page.locator(".answerarea .markdown .mdheading").count());
    check(await text(page, ".answerarea .markdown .mdheading") === "Title", "the heading");
    check(await text(page, ".answerarea .markdown li") === "first item", "the list item: " + await text(page, ".answerarea .markdown li"));
    check((await text(page, ".answerarea .markdown")).includes("<img src=x onerror=alert(1)>"), "the markup is not shown as text");
    await page.click(".answerarea button:text-is('Save report')");
    await page.waitForFunction(() => document.querySelector(".answerarea .savenote").textContent !== "", null, { timeout: 10000 });
    const saved = await text(page, ".answerarea .savenote");
    check(saved.startsWith("Saved to " + P.downloads + "/logs-") && saved.endsWith(".txt"), "saved: " + saved);
    const savedText = saved.startsWith("Saved to ") ? fs.readFileSync(saved.slice(9), "utf8") : "";
    check(savedText.startsWith("# Title\n") && savedText.endsWith("A closing line.\n"), "saved text: " + JSON.stringify(savedText));
    await shot(page, "app-markdown");

    // Both line-check notes.
    const lineCheck = async (file, want) => {
      await page.fill(".field-textarea textarea", "");
      await chooser.setInputFiles(path.join(P.files, file));
      await page.waitForFunction((f) => document.querySelector(".field-file .filename").textContent.startsWith(f), file);
      await page.click("button.submit");
      await page.locator(".answerarea .linecheck").waitFor({ timeout: 30000 });
      const got = await text(page, ".answerarea .linecheck");
      check(want.test(got), file + " line check: " + got);
    };
    await lineCheck("good.log", /^Line check: all 1 line reference\(s\) match the input\.$/);
    await lineCheck("net.log", /^1 of 1 line reference\(s\) do not match the input: .+/);
    check(await text(page, ".answerarea .note") === "Suggested checks are for you to review; this app never runs commands.", "the review note");
    await shot(page, "app-line-check");

    // A sample fills the file input and empties the question.
    await page.fill(".field-textarea textarea", "something");
    await page.click("button:text-is('Try sample: Crash')");
    await page.waitForFunction(() => document.querySelector(".field-file .filename").textContent === "Sample: Crash");
    check(await page.inputValue(".field-textarea textarea") === "", "the sample left the question filled");

    // A documents app: the collection picker and an unverified answer.
    await open("acme/manuals");
    const picker = page.locator(".picker");
    await page.waitForFunction(() => document.querySelector(".picker select").options.length > 0);
    check(await text(page, ".picker select option") === "No collections yet: start one below", "empty picker: " + await text(page, ".picker select option"));
    await page.click(".picker button:text-is('Add files…')");
    check(await text(page, ".pickerstatus") === "Choose or create a collection first.", "add without a collection: " + await text(page, ".pickerstatus"));
    await page.click(".picker button:text-is('New collection')");
    await page.click(".picker button:text-is('Create')");
    check(await text(page, ".pickerstatus") === "Type a name for the collection.", "empty name: " + await text(page, ".pickerstatus"));
    await page.fill(".newcollection input", "Field notes");
    await page.click(".picker button:text-is('Create')");
    await page.waitForFunction(() => document.querySelector(".pickerstatus").textContent.startsWith("Created"), null, { timeout: 30000 });
    check(await text(page, ".pickerstatus") === "Created Field notes. Add files to it.", "created: " + await text(page, ".pickerstatus"));
    await page.waitForFunction(() => document.querySelector(".picker select").value !== "");
    await picker.locator("input[type=file]").setInputFiles([path.join(P.files, "notes.md"), path.join(P.files, "report.docx")]);
    await page.waitForFunction(() => / added\.$/.test(document.querySelector(".pickerstatus").textContent), null, { timeout: 60000 });
    const logLines = await picker.locator(".filelog li").allTextContents();
    check(/^notes\.md: added \(\d+ lines\)$/.test(logLines[0] || ""), "the .md line: " + logLines[0]);
    check(logLines[1] === "report.docx: not a PDF, Markdown or text file, skipped", "the .docx line: " + logLines[1]);
    check(await text(page, ".pickerstatus") === "1 of 2 added.", "added: " + await text(page, ".pickerstatus"));
    await shot(page, "docs-picker");
    await page.click(".picker button:text-is('Use sample documents')");
    await page.waitForFunction(() => document.querySelector(".pickerstatus").textContent.startsWith("Using"), null, { timeout: 60000 });
    check(await text(page, ".pickerstatus") === "Using Manuals samples.", "samples: " + await text(page, ".pickerstatus"));
    const chosen = await page.evaluate(() => { const s = document.querySelector(".picker select"); return s.options[s.selectedIndex].textContent; });
    check(chosen === "Manuals samples · 1 document", "the sample collection is not chosen: " + chosen);

    await page.fill(".field-textarea textarea", "What is the lockout code?");
    await page.click("button.submit");
    await page.locator(".answerarea .answer").waitFor({ timeout: 60000 });
    const head = await text(page, ".answerarea .answer .warning");
    check(head.startsWith("No verified answer:"), "the unverified heading: " + head);
    check(await page.isVisible(".answerarea .passages .passage"), "the passages are not shown");
    check(await page.locator(".answerarea details.searched").count() === 0, "the passages are folded");
    await page.click(".answerarea button:text-is('Copy')");
    await page.waitForFunction(() => document.querySelector(".answerarea button.copy").textContent === "Copied");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    check(copied.startsWith("No verified answer:") && copied.includes("The lockout code is 4471."), "copied: " + JSON.stringify(copied));
    await page.click(".answerarea button:text-is('Save answer')");
    await page.waitForFunction(() => document.querySelector(".answerarea .savenote").textContent !== "", null, { timeout: 10000 });
    const answerFile = (await text(page, ".answerarea .savenote")).replace(/^Saved to /, "");
    check(fs.existsSync(answerFile) && fs.readFileSync(answerFile, "utf8") === "Q: What is the lockout code?\n\n" + copied + "\n",
      "the saved answer: " + answerFile);
    await shot(page, "docs-unverified");
  },
};

// The names of the app cards shown.
async function cardNames(page) { return page.locator("#apps .appcard:visible .appname").allTextContents(); }

async function sameList(page, want, what) {
  await page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll("#apps .appcard .appname")]
    .map((e) => e.textContent)) === JSON.stringify(w), want, { timeout: 5000 }).catch(() => {});
  const got = await cardNames(page);
  check(JSON.stringify(got) === JSON.stringify(want), what + ": " + JSON.stringify(got));
}

function composeChildren(project) {
  const found = [];
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    let cmd = "";
    try { cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8"); } catch (e) { continue; }
    const argv = cmd.split("\0");
    if (argv.includes("compose") && argv.includes("up") && argv.includes(project)) found.push(pid);
  }
  return found;
}

async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) { failures.push(what); return; }
    await new Promise((r) => setTimeout(r, 100));
  }
}

const browser = await launchChromium(nodeDir);
try {
  if (!scenarios[scenario]) throw new Error("no scenario " + scenario);
  await scenarios[scenario](browser);
} catch (err) {
  failures.push("scenario " + scenario + " stopped: " + (err && err.stack || err));
} finally {
  fs.writeFileSync(path.join(outDir, `${scenario}-requests.log`), tabLog.join("\n") + "\n");
  await browser.close();
}
for (const f of failures) console.log(f);
process.exit(failures.length ? 1 : 0);
