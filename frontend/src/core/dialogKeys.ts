// What the keys do in an open dialog, apart from the page: Tab and Shift+Tab
// go round the dialog's own controls, and Enter in a one-line field does
// what the dialog's main button does. Plain rules here; the dialog applies
// them to its elements.

export interface TabKey {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

// Where Tab leads from the control at `index` of `count` in the dialog (-1:
// focus is on none of them, as on the dialog itself): the index to focus, or
// null when the browser's own step stays inside. -1 means the dialog itself
// (it has no control to go to).
export function tabStep(key: TabKey, count: number, index: number): number | null {
  if (key.key !== "Tab" || key.ctrlKey || key.altKey || key.metaKey) return null;
  if (count === 0) return -1;
  if (index < 0) return key.shiftKey ? count - 1 : 0;
  if (key.shiftKey && index === 0) return count - 1;
  if (!key.shiftKey && index === count - 1) return 0;
  return null;
}

export interface EnterKey extends TabKey {
  isComposing?: boolean;
  keyCode?: number;
}

export interface FieldLike {
  tagName?: string;
  type?: string;
}

// One-line fields whose Enter means "done": not a search (Enter there
// searches), not a text area (a new line), not a choice or a button (they
// act themselves).
const CONFIRMING_TYPES = new Set(["text", "password", "email", "url", "number", "tel"]);

// Whether this Enter confirms the dialog's main action. An Enter that ends
// the composition of an input method (Chinese pinyin, say) only commits the
// characters.
export function confirmsDefault(key: EnterKey, target: FieldLike | null | undefined): boolean {
  if (key.key !== "Enter" || key.shiftKey || key.ctrlKey || key.altKey || key.metaKey) return false;
  if (key.isComposing || key.keyCode === 229) return false;
  if (!target || (target.tagName ?? "").toUpperCase() !== "INPUT") return false;
  return CONFIRMING_TYPES.has((target.type || "text").toLowerCase());
}
