import { describe, expect, it } from "vitest";
import { writeSettings } from "../src/shared/settings";
import { Rejection, deferred, installFake, settle } from "./fakeBridge";

describe("settings writes", () => {
  it("send the whole record with the changed keys, one write after the other", async () => {
    let config: Record<string, unknown> = { a: 1, b: 1, untouched: "kept" };
    const slow = deferred();
    let writes = 0;
    const fake = installFake({
      get_config: () => config,
      update_config: async (args: Record<string, unknown>) => {
        writes += 1;
        if (writes === 1) await slow.promise;
        config = args.config as Record<string, unknown>;
        return null;
      },
    });
    const first = writeSettings({ a: 2 });
    const second = writeSettings({ b: 2 });
    await settle();
    // The second change waits for the first, so it reads the record the first one wrote.
    expect(fake.callsOf("get_config")).toHaveLength(1);
    slow.resolve(null);
    await Promise.all([first, second]);
    expect(config).toEqual({ a: 2, b: 2, untouched: "kept" });
  });

  it("let the next write run after a failed one, and hand the failure to its caller", async () => {
    let config: Record<string, unknown> = { a: 1 };
    const fake = installFake({
      get_config: () => config,
      update_config: (args: Record<string, unknown>) => {
        config = args.config as Record<string, unknown>;
        return null;
      },
    });
    fake.answer("get_config", new Rejection("Settings unreadable"));
    const failed = writeSettings({ a: 2 });
    await expect(failed).rejects.toBe("Settings unreadable");
    fake.answer("get_config", () => config);
    await writeSettings({ a: 3 });
    expect(config).toEqual({ a: 3 });
  });
});
