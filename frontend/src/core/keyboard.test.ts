import { describe, expect, it } from "vitest";
import { isEditableTarget, isSuppressedKey } from "./keyboard";

const key = (k: string, mods: Partial<{ ctrl: boolean; meta: boolean; alt: boolean; shift: boolean }> = {}) => ({
  key: k,
  ctrlKey: !!mods.ctrl,
  metaKey: !!mods.meta,
  altKey: !!mods.alt,
  shiftKey: !!mods.shift,
});

describe("keyboard guard", () => {
  it.each([
    [key("r", { ctrl: true }), true],
    [key("R", { ctrl: true, shift: true }), true],
    [key("s", { meta: true }), true],
    [key("p", { ctrl: true }), true],
    [key("u", { ctrl: true }), true],
    [key("I", { ctrl: true, shift: true }), true],
    [key("j", { ctrl: true, shift: true }), true],
    [key("c", { ctrl: true, shift: true }), true],
    [key("c", { ctrl: true }), false],
    [key("i", { ctrl: true }), false],
    [key("r", { ctrl: true, alt: true }), false],
    [key("i", { meta: true, alt: true }), true],
    [key("c", { meta: true, alt: true }), true],
    [key("i", { ctrl: true, alt: true }), false],
    [key("F5"), true],
    [key("F12"), true],
    [key("F11"), false],
    [key("r"), false],
    [key("v", { ctrl: true }), false],
  ])("%j suppressed: %s", (e, want) => expect(isSuppressedKey(e)).toBe(want));

  it.each([
    [{ tagName: "INPUT", type: "text" }, true],
    [{ tagName: "input" }, true],
    [{ tagName: "INPUT", type: "password" }, true],
    [{ tagName: "INPUT", type: "checkbox" }, false],
    [{ tagName: "INPUT", type: "Submit" }, false],
    [{ tagName: "INPUT", type: "text", disabled: true }, false],
    [{ tagName: "TEXTAREA" }, true],
    [{ tagName: "TEXTAREA", disabled: true }, false],
    [{ tagName: "DIV", isContentEditable: true }, true],
    [{ tagName: "BUTTON" }, false],
    [{ tagName: "A" }, false],
    [null, false],
  ])("context menu on %j: %s", (target, want) => expect(isEditableTarget(target)).toBe(want));
});
