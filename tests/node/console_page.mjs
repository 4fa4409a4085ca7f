// Drives the console page in headless Chromium: node console_page.mjs
// <tests/node folder> <console link> <unit> <screenshot path>. Prints one
// line per failed check and exits 1 when there is any.
import { launchChromium, watchedPage } from "./chromium.mjs";

const [nodeDir, link, unit, shot] = process.argv.slice(2);

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const origin = new URL(link).origin;

const browser = await launchChromium(nodeDir);
try {
  const { page, problems } = await watchedPage(browser, { width: 1280, height: 1000 });

  await page.goto(link);
  await page.waitForFunction(() => !document.getElementById("host").textContent.startsWith("loading"));
  check(page.url() === origin + "/", "the token is still in the address bar: " + page.url());
  const host = await page.textContent("#host");
  check(/ cores · [0-9.]+ GB RAM$/.test(host), "host line: " + host);
  check((await page.locator("#hardware tr").count()) >= 5, "hardware rows missing");
  check((await page.textContent("#hardware")).includes("READY"), "no backend shown ready");
  await page.waitForSelector("#runs a.view");
  check((await page.locator("#runs tbody tr").count()) >= 1, "runs not drawn");

  // A run's output opens from its row.
  await page.click("#runs a.view");
  await page.waitForSelector("#run-output pre");

  // A run started from the page shows its answer.
  await page.fill("#run-unit", unit);
  await page.fill("#run-prompt", "hello");
  await page.fill("#run-max", "8");
  await page.click("#run-button");
  await page.waitForSelector("#answer, #run-result .warn", { timeout: 120000 });
  const result = await page.textContent("#run-result");
  check((await page.locator("#answer").count()) === 1, "no answer: " + result);
  check(result.includes("llama.cpp/server on CPU"), "answer line: " + result);
  await page.screenshot({ path: shot, fullPage: true });

  // A reload keeps working with the token the tab kept.
  await page.reload();
  await page.waitForFunction(() => !document.getElementById("host").textContent.startsWith("loading"));
  check(!(await page.textContent("#host")).startsWith("failed"), "reload lost the token");
  check(problems.length === 0, "console errors: " + problems.join(" | "));

  // A tab opened without the link is told how to get in.
  const other = await (await browser.newContext()).newPage();
  await other.goto(origin + "/");
  await other.waitForFunction(() => !document.getElementById("host").textContent.startsWith("loading"));
  const hint = await other.textContent("#host");
  check(hint === "failed to load: open the link that `kelto serve` printed; it carries the access token",
        "tab without token: " + hint);
} finally {
  await browser.close();
}
for (const f of failures) console.log(f);
process.exit(failures.length ? 1 : 0);
