// Guards the steps of a test against outliving it. A test that times out
// keeps running in the background: its pending act() would hold React's act
// scope open (so later tests render nothing) and its next steps would click
// in the next test's page. Every step of the helpers goes through `step`,
// which the shared after-each hook waits for and then refuses to continue.
import { act } from "@testing-library/react";

let epoch = 0;
const running = new Set<Promise<unknown>>();

/** Runs `work` inside act(); throws when the test ended while it ran. */
export async function step(work: () => Promise<void>): Promise<void> {
  const mine = epoch;
  const pending = act(work);
  running.add(pending);
  try {
    await pending;
  } finally {
    running.delete(pending);
  }
  if (mine !== epoch) throw new Error("test already ended; its remaining steps are skipped");
}

/** Ends the current test: lets its pending steps finish, then stops them. */
export async function endTest(): Promise<void> {
  epoch += 1;
  await Promise.allSettled([...running]);
}
