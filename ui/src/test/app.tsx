// Helpers for tests that run the whole page on the scripted back end.
import { fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import App from "../App";
import { FakeBackend } from "../bridge/testing";
import { step } from "./steps";

/** Lets pending replies and state updates settle, and moves the clock by `ms`. */
export async function advance(ms = 0): Promise<void> {
  await step(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Renders the page on a fresh scripted back end and lets the first poll answer. */
export async function renderApp(
  script: (fake: FakeBackend) => void = () => {},
): Promise<FakeBackend> {
  vi.useFakeTimers();
  const fake = new FakeBackend();
  script(fake);
  fake.install();
  render(<App />);
  await advance();
  return fake;
}

export const nav = (label: RegExp | string) =>
  screen.getAllByRole("button").find((b) => b.closest("nav") && matches(b.textContent, label))!;

const matches = (text: string | null, label: RegExp | string) =>
  typeof label === "string" ? text === label : label.test(text ?? "");

export async function goTo(label: RegExp | string): Promise<void> {
  fireEvent.click(nav(label));
  await advance();
}

export async function click(element: Element): Promise<void> {
  fireEvent.click(element);
  await advance();
}

export const statusText = () => screen.getByTestId("status-text").textContent;
export const toast = () => screen.queryByRole("status");
