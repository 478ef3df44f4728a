import { afterEach, vi } from "vitest";
import { cleanup } from "@testing-library/react";
import { endTest } from "./steps";

// Each test starts from a clean page whatever the previous one did, a
// timed-out test included: its steps are stopped, its timers dropped and
// real timers restored, its page unmounted and the bridge double removed.
afterEach(async () => {
  try {
    await endTest();
  } finally {
    vi.clearAllTimers();
    vi.useRealTimers();
    delete window.webkit;
    delete window.chrome;
    window.localStorage.clear();
    cleanup();
  }
});
