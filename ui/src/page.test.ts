// The built page runs under a strict Content-Security-Policy inside the
// window program, which serves only its own files.
import { describe, expect, it } from "vitest";
import html from "../index.html?raw";

describe("index.html", () => {
  it("carries the policy that allows only the page's own origin", () => {
    expect(html).toContain(
      `<meta http-equiv="Content-Security-Policy" content="default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'" />`,
    );
    expect(html).toContain("<title>BrenixDaveVezorizoro</title>");
  });

  it("has no inline script and loads nothing from another origin", () => {
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    expect(html).not.toMatch(/(src|href)="(https?:)?\/\//);
  });
});
