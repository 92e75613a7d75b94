import { describe, expect, it } from "vitest";
import { confirmsDefault, tabStep } from "./dialogKeys";

const key = (k: string, extra: Partial<Parameters<typeof confirmsDefault>[0]> = {}) => ({
  key: k,
  shiftKey: false,
  ctrlKey: false,
  altKey: false,
  metaKey: false,
  ...extra,
});

describe("Tab in a dialog", () => {
  it.each([
    // [what, shift, count, index, step]
    ["from the last control, round to the first", false, 4, 3, 0],
    ["from the first control backwards, round to the last", true, 4, 0, 3],
    ["between controls, the browser's own step", false, 4, 1, null],
    ["between controls backwards, the browser's own step", true, 4, 2, null],
    ["from the dialog itself, the first control", false, 4, -1, 0],
    ["from the dialog itself backwards, the last control", true, 4, -1, 3],
    ["with one control, it stays there", false, 1, 0, 0],
    ["with one control backwards, it stays there", true, 1, 0, 0],
    ["with none, the dialog itself", false, 0, -1, -1],
  ])("%s", (_what, shift, count, index, step) => {
    expect(tabStep(key("Tab", { shiftKey: shift }), count, index)).toBe(step);
  });

  it("leaves other keys and shortcuts with Tab alone", () => {
    expect(tabStep(key("Enter"), 3, 2)).toBeNull();
    expect(tabStep(key("Tab", { ctrlKey: true }), 3, 2)).toBeNull();
    expect(tabStep(key("Tab", { altKey: true }), 3, 2)).toBeNull();
  });
});

describe("Enter in a dialog", () => {
  it.each([
    ["a text field", "INPUT", "text", true],
    ["a field without a type", "INPUT", "", true],
    ["a password field", "input", "password", true],
    ["a number field", "INPUT", "number", true],
    ["an address field", "INPUT", "url", true],
    ["a search field (Enter searches)", "INPUT", "search", false],
    ["a check box", "INPUT", "checkbox", false],
    ["a radio button", "INPUT", "radio", false],
    ["a date field", "INPUT", "datetime-local", false],
    ["a text area (a new line)", "TEXTAREA", "", false],
    ["a select", "SELECT", "select-one", false],
    ["a button (it acts itself)", "BUTTON", "button", false],
  ])("in %s", (_what, tagName, type, confirms) => {
    expect(confirmsDefault(key("Enter"), { tagName, type })).toBe(confirms);
  });

  it.each([
    ["while an input method composes", { isComposing: true }],
    ["as the input method's commit (key code 229)", { keyCode: 229 }],
    ["with Shift", { shiftKey: true }],
    ["with Ctrl", { ctrlKey: true }],
    ["with Alt", { altKey: true }],
  ])("does not confirm %s", (_what, extra) => {
    expect(confirmsDefault(key("Enter", extra), { tagName: "INPUT", type: "text" })).toBe(false);
  });

  it("needs Enter and a target", () => {
    expect(confirmsDefault(key("a"), { tagName: "INPUT", type: "text" })).toBe(false);
    expect(confirmsDefault(key("Enter"), null)).toBe(false);
  });
});
