// The keyboard guard: browser shortcuts that would save, print, show the
// source, reload or open developer tools do nothing, and the context menu
// appears only in editable fields.

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const NON_TEXT_INPUT_TYPES = new Set([
  "button",
  "checkbox",
  "color",
  "file",
  "hidden",
  "image",
  "radio",
  "range",
  "reset",
  "submit",
]);

export function isSuppressedKey(e: KeyLike): boolean {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (key === "F5" || key === "F12") return true;
  if ((e.ctrlKey || e.metaKey) && !e.altKey) {
    if (key === "s" || key === "p" || key === "u" || key === "r") return true;
    if (e.shiftKey && (key === "i" || key === "j" || key === "c")) return true;
  }
  if (e.metaKey && e.altKey && (key === "i" || key === "j" || key === "c")) return true;
  return false;
}

export interface EditableLike {
  tagName?: string;
  type?: string;
  disabled?: boolean;
  isContentEditable?: boolean;
}

export function isEditableTarget(target: EditableLike | null | undefined): boolean {
  if (!target) return false;
  const tag = (target.tagName ?? "").toUpperCase();
  if (tag === "INPUT") return !target.disabled && !NON_TEXT_INPUT_TYPES.has((target.type ?? "text").toLowerCase());
  if (tag === "TEXTAREA") return !target.disabled;
  return target.isContentEditable === true;
}

export function installKeyboardGuard(doc: Document): void {
  doc.addEventListener(
    "keydown",
    (e) => {
      if (isSuppressedKey(e)) {
        e.preventDefault();
        e.stopPropagation();
      }
    },
    true,
  );
  doc.addEventListener(
    "contextmenu",
    (e) => {
      if (!isEditableTarget(e.target as EditableLike | null)) e.preventDefault();
    },
    true,
  );
}
