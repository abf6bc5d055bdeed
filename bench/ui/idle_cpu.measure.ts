// CPU of the program and its web processes while nobody uses it: 20 s on Home after onboarding
// with the window shown, then minimised, then hidden in the tray (closed by the window manager).
// Each figure is the share of one core; the page's own visibility is read after each window.
import { spawnSync } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { WebDriver } from "selenium-webdriver";
import { expect, it } from "vitest";
import { finishOnboarding, sleep, useKivo, waitFor, xprop, xWindow } from "../../ui/tests/e2e/kivo";

const launch = useKivo();
// 20 s a window, as the figures to beat were taken; longer for steadier figures (ticks are 10 ms).
const WINDOW_S = Number(process.env.KIVO_BENCH_IDLE_S ?? 20);
const SETTLE_MS = 5000;
const TICKS_PER_S = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout.trim()) || 100;

// The processes started for this run (its own HOME), but the WebDriver server that drives it.
function processesOf(home: string): number[] {
  const pids: number[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (!env.includes(`HOME=${home}`)) continue;
      const comm = readFileSync(`/proc/${name}/comm`, "utf8").trim();
      if (comm === "WebKitWebDriver") continue;
      pids.push(Number(name));
    } catch {
      // Gone, or not ours.
    }
  }
  return pids;
}

// utime + stime, and what its ended children used.
function ticks(pid: number): number {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return [11, 12, 13, 14].reduce((sum, i) => sum + Number(fields[i]), 0);
  } catch {
    return 0;
  }
}

async function cpuShare(home: string): Promise<{ percent: number; processes: string[] }> {
  const before = new Map(processesOf(home).map((p) => [p, ticks(p)]));
  await sleep(WINDOW_S * 1000);
  const after = processesOf(home);
  let used = 0;
  const processes: string[] = [];
  for (const pid of after) {
    const t = ticks(pid) - (before.get(pid) ?? 0);
    used += t;
    let comm = "?";
    try {
      comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    } catch {
      // Ended meanwhile.
    }
    processes.push(`${comm}:${t}`);
  }
  return { percent: (used / TICKS_PER_S / WINDOW_S) * 100, processes };
}

function visibility(driver: WebDriver): Promise<string> {
  return driver.executeScript<string>("return document.visibilityState;");
}

it("idle CPU on Home: shown, minimised and hidden", async () => {
  const kivo = await launch("bench-idle-cpu");
  const { driver, home } = kivo;
  await finishOnboarding(driver);
  await sleep(SETTLE_MS);
  const main = await waitFor("the main window", () => xWindow("Kivo"));

  const results: Array<[string, { percent: number; processes: string[] }, string]> = [];
  results.push(["shown", await cpuShare(home), await visibility(driver)]);

  // What the page hears is what stops its animations; the window manager's state is shown beside it.
  await driver.manage().window().minimize();
  await waitFor("the page hidden", async () => (await visibility(driver)) === "hidden");
  const state = xprop(["-id", main, "_NET_WM_STATE"]).trim();
  await sleep(SETTLE_MS);
  results.push(["minimised", await cpuShare(home), await visibility(driver)]);
  results[1][1].processes.push(`(${state || "no window state"})`);

  spawnSync(process.env.KIVO_X_CLOSE!, [main]);
  await waitFor("hidden", () => !xprop(["-root", "_NET_CLIENT_LIST"]).includes(main));
  await sleep(SETTLE_MS);
  results.push(["hidden", await cpuShare(home), await visibility(driver)]);

  const lines = [`CPU over ${WINDOW_S} s idle on Home (share of one core; ticks per process)`];
  for (const [state, r, seen] of results) {
    lines.push(`  ${state.padEnd(10)} ${r.percent.toFixed(2)}%   page sees "${seen}"   ${r.processes.join(" ")}`);
  }
  console.log(lines.join("\n"));
  writeFileSync(join(process.env.KIVO_E2E_ARTIFACTS!, "bench-idle-cpu.txt"), lines.join("\n") + "\n");
  expect(results).toHaveLength(3);
});
