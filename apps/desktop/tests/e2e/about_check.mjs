// About › Check in a build without an update server (the test program has none, as its log says): the
// row does not claim the latest version, which no check ever confirmed; it says this build does not look
// for updates.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { check, click, configure, endSession, env, findByName, run, shot, signIn, startProgram, step, waitFor } from "./page_driver.mjs";

configure({ name: "about_check" });
const scratch = env("QUON_E2E_SCRATCH");
const log = () => readFileSync(join(scratch, "driver.log"), "utf8");
const row = () =>
  run(`const e = document.querySelector("[data-section=about] [data-update-state]");
       return e && { state: e.dataset.updateState, text: e.textContent.trim() };`);

async function main() {
  await startProgram();
  await signIn("about@example.com");
  check(log().includes("updates_off: no QUON_UPDATES_BASE in this build"), "the test program has an update server");

  step("opening Settings › About");
  const settings = await waitFor("the Settings entry", async () => (await findByName("link", "Settings")) ?? (await findByName("button", "Settings")));
  await run("arguments[0].click();", settings);
  await click("button", "About");
  const before = await waitFor("the updates row", row);
  check(before.state === "idle" && before.text === "Updates install by themselves; check now if you like.", `the row before a check: ${JSON.stringify(before)}`);

  step("pressing Check");
  await click("button", "Check", "[data-section=about]");
  const after = await waitFor("the check's answer", async () => {
    const now = await row();
    return now && now.state !== "idle" && now.state !== "checking" ? now : null;
  });
  await shot("about-check");
  check(after.state === "failed", `the row after a check that was never made: ${JSON.stringify(after)}`);
  check(after.text === "This build doesn't look for updates.", `the row says: ${after.text}`);
  check(!(await run("return document.body.innerText.includes('You have the latest version.');")), "the page claims the latest version");
  const button = await findByName("button", "Check", "[data-section=about]");
  check(button && !(await run("return arguments[0].disabled;", button)), "Check is not offered again");
  step(`the row says "${after.text}"`);

  await endSession(false);
  console.log("about_check: passed");
}

try {
  await main();
} catch (error) {
  console.error(`about_check: FAILED: ${error.stack ?? error}`);
  await endSession(true);
  process.exit(1);
}
