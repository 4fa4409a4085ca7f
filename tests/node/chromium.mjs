// What the page scripts share: headless Chromium driven by playwright-core
// from the tests' node folder, and pages that collect what they complain
// of.
import { createRequire } from "node:module";
import path from "node:path";

// Chromium as the tests install it (KELTO_CHROMIUM names another), with no
// proxy between it and the loopback servers.
export function launchChromium(nodeDir) {
  const { chromium } = createRequire(path.join(nodeDir, "package.json"))("playwright-core");
  return chromium.launch({
    executablePath: process.env.KELTO_CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--no-proxy-server"],
  });
}

// A page in a context of its own, and `problems`: the console's errors and
// warnings and the page's uncaught errors, as they come.
export async function watchedPage(browser, viewport) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  return { page, problems };
}
