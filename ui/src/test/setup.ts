import { afterEach, vi } from "vitest";
import { cleanup } from "@testing-library/react";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  window.localStorage.clear();
  delete window.webkit;
  delete window.chrome;
});
