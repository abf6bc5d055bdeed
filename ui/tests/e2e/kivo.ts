// Shared by the end-to-end tests: the real `kivo --automation` window driven through
// WebKitWebDriver, inside scripts/desktop-env.sh (X display, sound server with virtual devices,
// session bus). Each launch gets a fresh HOME and XDG folders and its own driver; its last
// screenshot is kept in the artifacts folder (build/e2e-artifacts/).
//
//   const launch = useKivo();                 // once per file: openbox for the whole file
//   const kivo = await launch("name");        // per test; ended after the test
//   await finishOnboarding(kivo.driver);      // into the home view
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  realpathSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import {
  Builder,
  By,
  error,
  until,
  WebElementCondition,
  WebElementPromise,
  type WebDriver,
  type WebElement,
} from "selenium-webdriver";
import { afterAll, afterEach, beforeAll } from "vitest";
import { chord, Keysym, typeKeys } from "./x11";

function setting(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (ctest sets it for the e2e test)`);
  return value;
}

export const WAIT_MS = 20_000;

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` until it gives a truthy value.
export async function waitFor<T>(
  what: string,
  probe: () => T | undefined | null | false | Promise<T | undefined | null | false>,
  ms = WAIT_MS,
): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const port = (server.address() as { port: number }).port;
      server.close(() => resolve(port));
    });
  });
}

function stopChild(child: ChildProcess | null): Promise<void> {
  if (!child?.pid || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      resolve();
    }, 5000);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

// ---- the X display ------------------------------------------------------------------------

export function xprop(args: string[]): string {
  return spawnSync("xprop", args, { encoding: "utf8", timeout: 10_000 }).stdout ?? "";
}

// The managed X window whose title is exactly `title`, or undefined.
export function xWindow(title: string): string | undefined {
  const ids = xprop(["-root", "_NET_CLIENT_LIST"]).match(/0x[0-9a-f]+/g) ?? [];
  return ids.find((id) => xprop(["-id", id, "_NET_WM_NAME"]).includes(`= "${title}"`));
}

const FOLDER_DIALOG = "Choose a folder";

// Answers the application's folder dialog (GTK's own) as a user does with the keyboard: Ctrl+L
// opens its location field, Ctrl+A takes what it holds, the path is typed and Enter chooses it.
// The dialog completes a typed name that only one entry of its folder starts with, so the chosen
// folder needs a sibling that shares its name's start.
export async function chooseFolder(path: string): Promise<void> {
  const dialog = await waitFor("the folder dialog", () => xWindow(FOLDER_DIALOG));
  await waitFor("the folder dialog focused", () => xprop(["-root", "_NET_ACTIVE_WINDOW"]).includes(dialog));
  // Keys that come while the dialog is still setting itself up can go astray, though it has the
  // focus: each try types the whole path again.
  await waitFor("the folder chosen", async () => {
    if (!xWindow(FOLDER_DIALOG)) return true;
    await typeKeys(chord(Keysym.ControlL, "l"), chord(Keysym.ControlL, "a"), path, [Keysym.Return]);
    return waitFor("the folder dialog closed", () => !xWindow(FOLDER_DIALOG), 3000).catch(() => false);
  });
}

export function minimised(id: string): boolean {
  return xprop(["-id", id, "_NET_WM_STATE"]).includes("_NET_WM_STATE_HIDDEN");
}

// Minimising, keep-above and the bar's hints need a window manager: openbox for the whole file.
export function useWindowManager(): void {
  let openbox: ChildProcess | null = null;
  beforeAll(async () => {
    openbox = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
    await waitFor("the window manager", () =>
      xprop(["-root", "_NET_SUPPORTING_WM_CHECK"]).includes("window id"),
    );
  }, WAIT_MS + 5000);
  afterAll(() => stopChild(openbox));
}

// ---- one program under test ---------------------------------------------------------------

// The source tree this file belongs to.
export const SOURCE_DIR = fileURLToPath(new URL("../../..", import.meta.url));

function inside(dir: string, tree: string): boolean {
  const path = relative(tree, resolve(dir));
  return !path.startsWith("..") && !path.startsWith("/");
}

// The search path a user who starts the program (as `make run` does) has: the caller's, without
// the source tree, the build tree of `binary` or any other folder that holds one of the helpers
// the build puts beside the program, so that the program can only find its own.
export function userPath(binary: string): string {
  const trees = [SOURCE_DIR, dirname(dirname(resolve(binary)))];
  return (process.env.PATH ?? "")
    .split(":")
    .filter((dir) => dir && !trees.some((tree) => inside(dir, tree)))
    .filter((dir) => !["whisper-cli", "kivo-live"].some((helper) => existsSync(join(dir, helper))))
    .join(":");
}

export interface KivoSession {
  driver: WebDriver;
  home: string;
  // The program's process id (a child of the driver).
  pid(): number | undefined;
  // Ends the program at once, as a crash or the system does: SIGKILL, nothing of its own runs.
  // Its files stay as the kill left them; stop() still ends the driver.
  kill(): Promise<void>;
  // <XDG_DATA_HOME>/com.kivo.recorder: config.json, logs/
  dataDir: string;
  // The default storage folder's recordings.
  recordingsDir: string;
  // Reads config.json, or undefined while it does not exist.
  config(): Record<string, unknown> | undefined;
  // Keeps a screenshot of the window in view, ends the program, the driver and the folders
  // (once; later calls do nothing).
  stop(): Promise<void>;
}

export interface LaunchOptions {
  // Runs on the fresh HOME before the program starts (fixture recordings, ...).
  prepare?: (home: string) => void;
  // Further environment of the program (KIVO_FFMPEG, the one variable it reads), given the HOME.
  env?: (home: string) => Record<string, string>;
  // Keeps HOME when the session stops, for a later launch to start in again.
  keepHome?: boolean;
  // Starts in the HOME an earlier session kept (its settings and recordings), in place of a
  // fresh one; removed when this session stops, unless it keeps it too.
  home?: string;
}

// The children of a process, from /proc.
function childrenOf(pid: number): number[] {
  const out: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // pid (comm) state ppid ...: the name may hold blanks and parentheses.
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// Whether a process has ended (a zombie counts: it runs no more).
function ended(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

export async function launchKivo(testName: string, options: LaunchOptions = {}): Promise<KivoSession> {
  const binary = setting("KIVO_BINARY");
  const artifacts = setting("KIVO_E2E_ARTIFACTS");
  mkdirSync(artifacts, { recursive: true });
  const home = options.home ?? mkdtempSync(join(tmpdir(), "kivo-e2e-"));
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    PATH: userPath(binary),
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_STATE_HOME: join(home, "state"),
  };
  const removeHome = () => {
    if (!options.keepHome) rmSync(home, { recursive: true, force: true });
  };
  try {
    options.prepare?.(home);
    Object.assign(env, options.env?.(home));
  } catch (e) {
    removeHome();
    throw e;
  }
  const port = await freePort();
  let driverLog = "";
  const driverProcess = spawn(process.env.KIVO_WEBDRIVER ?? "WebKitWebDriver", [`--port=${port}`], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  driverProcess.stdout?.on("data", (d) => (driverLog += d));
  driverProcess.stderr?.on("data", (d) => (driverLog += d));
  const cleanUp = async () => {
    await stopChild(driverProcess);
    writeFileSync(join(artifacts, `${testName}.driver.log`), driverLog);
    removeHome();
  };

  let driver: WebDriver;
  try {
    await waitFor("the WebDriver server", async () => {
      try {
        const r = await fetch(`http://127.0.0.1:${port}/status`);
        return r.ok;
      } catch {
        return false;
      }
    });
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: "kivo",
        "webkitgtk:browserOptions": { binary, args: ["--automation"] },
      })
      .build();
  } catch (e) {
    await cleanUp();
    throw e;
  }

  const dataDir = join(home, "data", "com.kivo.recorder");
  const configFile = join(dataDir, "config.json");
  let stopped = false;
  const program = () =>
    childrenOf(driverProcess.pid ?? -1).find((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === realpathSync(binary);
      } catch {
        return false;
      }
    });
  return {
    driver,
    home,
    pid: program,
    async kill() {
      const pid = program();
      if (pid === undefined) throw new Error("the program is not running");
      process.kill(pid, "SIGKILL");
      await waitFor("the killed program gone", () => ended(pid));
    },
    dataDir,
    recordingsDir: join(home, "Documents", "Kivo", "recordings"),
    config() {
      if (!existsSync(configFile)) return undefined;
      return JSON.parse(readFileSync(configFile, "utf8")) as Record<string, unknown>;
    },
    async stop() {
      if (stopped) return;
      stopped = true;
      const picture = join(artifacts, `${testName}.png`);
      try {
        // The driver's snapshot does not always come back (WebKitGTK 2.50: seen with the settings
        // view and with a recording's detail shown); the whole X display stands in for it then.
        const shot = await Promise.race([
          driver.takeScreenshot(),
          sleep(10_000).then(() => Promise.reject(new Error("no snapshot"))),
        ]);
        writeFileSync(picture, shot, "base64");
      } catch {
        spawnSync(
          process.env.KIVO_FFMPEG ?? "ffmpeg",
          ["-loglevel", "error", "-y", "-f", "x11grab", "-i", process.env.DISPLAY ?? ":0", "-frames:v", "1", picture],
          { stdio: "ignore", timeout: 20_000 },
        );
      }
      await driver.quit().catch(() => undefined);
      // Read once the program has ended: only warnings and errors reach the file at once.
      const log = join(dataDir, "logs", "kivo.log");
      if (existsSync(log)) writeFileSync(join(artifacts, `${testName}.kivo.log`), readFileSync(log));
      await cleanUp();
    },
  };
}

// Once per file: the window manager for the whole file, and a launcher whose programs are
// ended after each test.
export function useKivo(): (testName: string, options?: LaunchOptions) => Promise<KivoSession> {
  useWindowManager();
  const running: KivoSession[] = [];
  afterEach(async () => {
    for (const session of running.splice(0)) await session.stop();
  });
  return async (testName, options) => {
    const session = await launchKivo(testName, options);
    running.push(session);
    return session;
  };
}

// ---- the page -----------------------------------------------------------------------------

function literal(text: string): string {
  return text.includes("'") ? `"${text}"` : `'${text}'`;
}

// The visible button whose text or accessible name is `name`.
export async function button(driver: WebDriver, name: string, ms = WAIT_MS): Promise<WebElement> {
  const q = literal(name);
  const found = await driver.wait(
    located(By.xpath(`//button[normalize-space(.)=${q} or @aria-label=${q}]`)),
    ms,
    `no button "${name}"`,
  );
  await driver.wait(until.elementIsVisible(found), ms, `button "${name}" stays hidden`);
  return found;
}

// A click that reached the button. The driver clicks where the button was when it measured it;
// a page that moves its content between (a banner that arrives late on a slow machine) takes
// the click somewhere else, and a button not yet enabled takes none: then it is clicked again.
export async function click(driver: WebDriver, name: string, ms = WAIT_MS): Promise<void> {
  await waitFor(
    `a click to reach the button "${name}"`,
    async () => {
      const found = await button(driver, name, ms);
      await driver.executeScript(
        `const b = arguments[0];
         b.__kivoClicked = false;
         b.addEventListener("click", () => { b.__kivoClicked = true; }, { once: true, capture: true });`,
        found,
      );
      await found.click();
      // A button gone with its click (its page changed, its window closed) took it.
      return driver.executeScript<boolean>("return arguments[0].__kivoClicked !== false", found).catch(() => true);
    },
    ms,
  );
}

// A click on a button that closes its own window: the window may be gone before the driver
// answers the click, which it then reports as a missing window.
export async function clickClosing(driver: WebDriver, name: string, ms = WAIT_MS): Promise<void> {
  const found = await button(driver, name, ms);
  try {
    await found.click();
  } catch (e) {
    if (!(e instanceof error.NoSuchWindowError)) throw e;
  }
}

// The element whose own text is exactly `words`.
export async function text(driver: WebDriver, words: string, ms = WAIT_MS): Promise<WebElement> {
  return driver.wait(
    located(By.xpath(`//*[normalize-space(text())=${literal(words)}]`)),
    ms,
    `no text "${words}"`,
  );
}

// Elements are found in one page script, never by the driver's own find: WebKit's driver makes
// the handles of what it found in a second step and fails the whole find with a stale element
// when one of them was redrawn in between, which a page that is changing does at any moment.
const FIND = `const [using, value] = arguments;
  if (using === "xpath") {
    const r = document.evaluate(value, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    return Array.from({ length: r.snapshotLength }, (_, i) => r.snapshotItem(i));
  }
  return [...document.querySelectorAll(value)];`;

// Every element the locator (By.css or By.xpath) finds now, in the page's order.
export function elementsOf(driver: WebDriver, locator: By): Promise<WebElement[]> {
  return driver.executeScript<WebElement[]>(FIND, locator.using, locator.value);
}

// How many elements the locator finds now.
export function countOf(driver: WebDriver, locator: By): Promise<number> {
  return driver.executeScript<number>(
    `return (() => { ${FIND} })().length;`,
    locator.using,
    locator.value,
  );
}

// The first element the locator finds now; fails as the driver's own find does when there is none.
export function elementOf(driver: WebDriver, locator: By): WebElementPromise {
  return new WebElementPromise(
    driver,
    elementsOf(driver, locator).then((found) => {
      if (found.length === 0) throw new error.NoSuchElementError(`no element ${locator}`);
      return found[0];
    }),
  );
}

// A wait's condition: the first element the locator finds, once there is one.
export function located(locator: By): WebElementCondition {
  return new WebElementCondition(
    `for element to be located ${locator}`,
    async (driver: WebDriver) => (await elementsOf(driver, locator))[0],
  );
}

// The text of each element the CSS selector finds, as drawn now, read in one step in the page.
// Found first and read after, an element may be redrawn in between: a wait would then fail on
// the element it held rather than wait for what the page shows.
export function textsAt(driver: WebDriver, css: string): Promise<string[]> {
  return driver.executeScript<string[]>(
    `return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim());`,
    css,
  );
}

// Whether the switch of that label is on ("true") or off ("false"), once it is there.
export async function switchState(driver: WebDriver, label: string): Promise<string | null> {
  const found = await driver.wait(
    located(By.xpath(`//button[@role='switch' and @aria-label=${literal(label)}]`)),
    WAIT_MS,
    `no switch "${label}"`,
  );
  return found.getAttribute("aria-checked");
}

// Calls a command through the page's own bridge: {ok: value} or {error: text}.
export async function invoke(
  driver: WebDriver,
  command: string,
  args: Record<string, unknown> = {},
): Promise<{ ok?: unknown; error?: string }> {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__KIVO__.invoke(arguments[0], arguments[1]).then(
       (ok) => done({ ok }),
       (e) => done({ error: typeof e === "string" ? e : String(e && e.message ? e.message : e) }));`,
    command,
    args,
  );
}

// The commands of `names` that the program's table does not hold yet; a test that needs one of
// them cannot run against this build. Each is called once with no arguments: name only commands
// that merely read (get_config, get_recording_state, ...).
export async function missingCommands(driver: WebDriver, names: string[]): Promise<string[]> {
  const missing: string[] = [];
  for (const name of names) {
    const { error } = await invoke(driver, name);
    if (error === `Command ${name} not found`) missing.push(name);
  }
  return missing;
}

// Skips the test while the program's table lacks a command the flow needs.
export async function needs(driver: WebDriver, skip: (note: string) => never, commands: string[]): Promise<void> {
  const missing = await missingCommands(driver, commands);
  if (missing.length) skip(`this build has no command ${missing.join(", ")}`);
}

// Walks the five onboarding steps into the home view; `mic` picks that microphone instead of
// "System Default".
export async function finishOnboarding(driver: WebDriver, mic?: string): Promise<void> {
  await text(driver, "Welcome to Kivo");
  await click(driver, "Get Started");
  await text(driver, "Where should Kivo store recordings?");
  await click(driver, "Next");
  await text(driver, "Check your audio");
  if (mic) {
    // The devices arrive after the step shows.
    const option = By.xpath(
      `//label[text()='Microphone']/following-sibling::select/option[@value='${mic}']`,
    );
    await (await driver.wait(located(option), WAIT_MS, `no microphone ${mic}`)).click();
  }
  await click(driver, "Next");
  await text(driver, "Transcription & AI");
  // Without an Ollama server the step offers the installer; its forward button may say either.
  await driver
    .wait(
      located(
        By.xpath("//button[normalize-space(.)='Next' or normalize-space(.)='Skip for now']"),
      ),
      WAIT_MS,
    )
    .then((b) => b.click());
  // "You're all set!", or "Almost ready" while transcription still needs its model.
  await click(driver, "Start using Kivo");
  await text(driver, "Dashboard");
}

// ---- sound ------------------------------------------------------------------------------

// A sine tone played into a sound server sink until stopped (ffmpeg's own pulse output); the
// promise of `stop` settles once the player has ended.
export interface Tone {
  stop(): Promise<void>;
}

export function playTone(sink: string, frequency: number): Tone {
  const player = spawn(
    process.env.KIVO_FFMPEG ?? "ffmpeg",
    ["-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", `sine=frequency=${frequency}:sample_rate=48000`,
      "-ac", "2", "-f", "pulse", "-device", sink, `kivo-e2e-tone-${frequency}`],
    { stdio: "ignore" },
  );
  return { stop: () => stopChild(player) };
}

// Runs ffmpeg to its end; throws with its error output on failure.
export function ffmpeg(args: string[]): void {
  const run = spawnSync(process.env.KIVO_FFMPEG ?? "ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args], {
    encoding: "utf8",
    timeout: 120_000,
  });
  if (run.status !== 0) throw new Error(`ffmpeg ${args.join(" ")} failed: ${run.stderr || run.error}`);
}

// Writes a whisper model whose transcript is `segments` ("start:end:words"), with the test tool
// on Debian's python3 (numpy): the words of a transcription do not depend on the audio.
export function writeScriptedModel(file: string, segments: string[]): void {
  const tool = join(SOURCE_DIR, "app", "tests", "transcription", "tools", "make_whisper_model.py");
  const run = spawnSync("sh", ["-c", 'exec "$(command -p -v python3)" "$@"', "python3", tool, file, "en", ...segments], {
    encoding: "utf8",
    timeout: 120_000,
  });
  if (run.status !== 0) throw new Error(`the scripted model was not written: ${run.stderr || run.error}`);
}
