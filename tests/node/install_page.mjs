// Drives the console's Installation section in headless Chromium: node
// install_page.mjs <tests/node folder> <console link> <unit that installs>
// <unit whose approval fails> <screenshot path>. Prints one line per failed
// check and exits 1 when there is any.
import { launchChromium, watchedPage } from "./chromium.mjs";

const [nodeDir, link, good, broken, shot] = process.argv.slice(2);

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const browser = await launchChromium(nodeDir);
try {
  const { page, problems } = await watchedPage(browser, { width: 1280, height: 1200 });
  const install = (ref) => page.click(`#units button.install[data-unit="${ref}"]`);
  const section = () => page.textContent("#install");

  await page.goto(link);
  await page.waitForSelector("#units button.install");
  check((await section()).includes("Install"), "no hint before a unit is chosen: " + await section());

  // An approval that fails replaces the section with its error; choosing
  // Install again starts over.
  await install(broken);
  await page.waitForSelector("#install-approve");
  check((await section()).includes("ACTION"), "the missing model is not marked: " + await section());
  await page.click("#install-approve");
  await page.waitForSelector("#install-error", { timeout: 120000 });
  const failed = await section();
  check(failed.includes("/gone.gguf") && failed.includes("connect"), "the apply error is not shown: " + failed);
  check(failed.includes("retry"), "no request to retry: " + failed);
  check((await page.locator("#install-approve").count()) === 0, "the approval stayed after the error");
  await install(broken);
  await page.waitForSelector("#install-approve");

  // A plan with a missing secret asks for it; approving stores it, runs the
  // acceptance suite and draws the complete plan.
  await install(good);
  await page.waitForSelector("#install-form input[type=password]");
  check((await page.locator("#install-form input[type=password]").count()) === 1, "one secret field wanted");
  check((await page.textContent("#install-form label")) === "API_KEY", "secret field label");
  const plan = await section();
  check(plan.includes("PENDING") && plan.includes("smoke"), "pending tests not drawn: " + plan);
  check(plan.includes("llama.cpp/cpu, context "), "tested configuration not drawn: " + plan);
  check(!plan.includes("COMPLETE"), "an incomplete plan marked complete");
  await page.fill("#install-form input[type=password]", "abc");
  await page.click("#install-approve");
  check(await page.isDisabled("#install-approve"), "the approval button stayed enabled");
  await page.waitForSelector("#install .mark, #install-error", { timeout: 180000 });
  const done = await section();
  check(done.includes("COMPLETE"), "the approved plan is not complete: " + done);
  check(done.includes("PASSED") && done.includes("1 passed · 0 failed"), "test results not drawn: " + done);
  check((await page.locator("#install-form").count()) === 0, "a complete plan still asks for approval");
  await page.screenshot({ path: shot, fullPage: true });

  // The failed approval's 500 is logged by the browser itself; nothing else may be.
  const unexpected = problems.filter((p) => !p.startsWith("Failed to load resource: the server responded with a status of 500"));
  check(unexpected.length === 0, "console errors: " + unexpected.join(" | "));
} finally {
  await browser.close();
}
for (const f of failures) console.log(f);
process.exit(failures.length ? 1 : 0);
