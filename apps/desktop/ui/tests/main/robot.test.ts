import { describe, expect, it } from "vitest";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { Failure } from "../../src/main/ui/boundary";
import { Robot } from "../../src/main/ui/Robot";

describe("the robot character", () => {
  it.each([
    ["a failure", createElement(Failure, { title: "Nothing here." }), "sad"],
    ["a plain robot", createElement(Robot), "idle"],
    ["a happy robot", createElement(Robot, { expression: "happy" }), "happy"],
  ])("%s shows the %s face, hidden from assistive technology", (_, element, expression) => {
    const html = renderToStaticMarkup(element);
    expect(html).toMatch(new RegExp(`<agent-robot-avatar expression="${expression}" aria-hidden="true"`));
  });
});
