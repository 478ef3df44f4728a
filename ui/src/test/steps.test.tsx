import { describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import { advance } from "./app";
import { endTest } from "./steps";
import { Toast } from "../components/Toast";

describe("steps of a test that outlives its time", () => {
  it("are waited for and then stopped, and later renders show at once", async () => {
    vi.useFakeTimers();
    // What a timed-out test leaves behind: a step still under way.
    const stopped = expect(advance(1000)).rejects.toThrow(/already ended/);
    await endTest();

    // React's act scope is closed again: a plain render shows its output.
    render(<Toast toast={{ id: 1, message: "visible", type: "info" }} />);
    expect(screen.getByRole("status").textContent).toBe("visible");
    await stopped;
  });
});
